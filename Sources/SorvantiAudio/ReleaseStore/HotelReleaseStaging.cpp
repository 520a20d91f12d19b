/*
 * Creates a uniquely named private directory for one operation and deletes it when the object is
 * destroyed.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseStaging.h"

#include <system_error>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

HotelReleaseStaging::HotelReleaseStaging(const std::filesystem::path& stagingRoot, std::int64_t maximumEntries) {
    // With a maximum of 3, two existing entries are accepted and three refused.
    if (static_cast<std::int64_t>(HotelReleaseFiles::names(stagingRoot).size()) >= maximumEntries) {
        throw HotelReleaseError(HotelReleaseError::Case::limitExceeded);
    }
    const std::filesystem::path path = stagingRoot / UUID::random().uppercaseString();
    try {
        posix::createPrivateDirectory(path);
    } catch (const posix::PosixError& error) {
        throw HotelReleaseError::makeStorage(error.errorNumber());
    }
    path_ = path;
}

HotelReleaseStaging::~HotelReleaseStaging() {
    std::error_code ignored;
    // The error code overload is used because an exception leaving a destructor would end the
    // program.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace sorvanti
