// The identifier rule of HotelReleaseFiles, kept apart from the file operations.
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Text.h"

namespace sorvanti {

bool HotelReleaseFiles::validID(std::string_view text) {
    return !text::isBlank(text) && text.size() <= 128 && !text::containsControl(text);
}

}  // namespace sorvanti
