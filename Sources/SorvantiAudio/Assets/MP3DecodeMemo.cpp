/*
 * Keeps decode results in a mutex-guarded map keyed by digest, platform and duration limit.
 */
#include "SorvantiAudio/Assets/MP3DecodeMemo.h"

namespace sorvanti {

const MP3DecodeMemo::Entry* MP3DecodeMemo::find(const std::string& sourceSHA256, const MP3FilePlatform* platform,
                                                std::int64_t maximumSeconds) const {
    if (!reusing_) return nullptr;
    std::lock_guard lock(mutex_);
    const auto found = entries_.find({sourceSHA256, platform, maximumSeconds});
    // The pointer stays valid after unlocking because map insertions do not move existing nodes
    // and no method erases or replaces one.
    return found == entries_.end() ? nullptr : &found->second;
}

void MP3DecodeMemo::record(const std::string& sourceSHA256, Entry entry) {
    ++decodes_;
    std::lock_guard lock(mutex_);
    entries_.try_emplace({sourceSHA256, entry.platform, entry.maximumSeconds}, std::move(entry));
}

}  // namespace sorvanti
