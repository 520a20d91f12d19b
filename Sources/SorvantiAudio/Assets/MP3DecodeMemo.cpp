#include "SorvantiAudio/Assets/MP3DecodeMemo.h"

namespace sorvanti {

const MP3DecodeMemo::Entry* MP3DecodeMemo::find(const std::string& sourceSHA256, const MP3FilePlatform* platform,
                                                std::int64_t maximumSeconds) const {
    if (!reusing_) return nullptr;
    const auto found = entries_.find(sourceSHA256);
    if (found == entries_.end() || found->second.platform != platform ||
        found->second.maximumSeconds != maximumSeconds) {
        return nullptr;
    }
    return &found->second;
}

void MP3DecodeMemo::record(const std::string& sourceSHA256, Entry entry) {
    ++decodes_;
    entries_.insert_or_assign(sourceSHA256, std::move(entry));
}

}  // namespace sorvanti
