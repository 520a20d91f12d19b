#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"

namespace sorvanti {

// The decode results of the MP3s one operation inspected in full, by source SHA-256, so that a
// later inspection in the same operation of bytes with a recorded digest may take them instead
// of decoding again (decoding is deterministic in the bytes). The inspection still checks the
// file, its size and its digest first; only the decode is skipped. Until `allowReuse` it only
// records and counts, so every inspection decodes. Lives for one operation: never stored,
// never shared across operations; the workers of that operation may use it side by side.
class MP3DecodeMemo {
public:
    // What a successful full inspection of one file established, with the decoder platform and
    // duration limit it ran under (a result is reused only under the same two).
    struct Entry {
        const MP3FilePlatform* platform = nullptr;
        std::int64_t maximumSeconds = 0;
        MP3AssetInspection native;
        PlaybackMP3Inspection playback;
    };

    // From now on, `find` returns recorded entries.
    void allowReuse() { reusing_ = true; }

    // The entry for bytes with this digest decoded under the same platform and limit; none
    // before `allowReuse`. An entry, once recorded, stays as it is while the memo lives.
    const Entry* find(const std::string& sourceSHA256, const MP3FilePlatform* platform,
                      std::int64_t maximumSeconds) const;
    // Records a full decode (and counts it). A second decode of the same bytes under the same
    // platform and limit gives the same result, so the first entry stays.
    void record(const std::string& sourceSHA256, Entry entry);
    // Counts an inspection that took a recorded entry.
    void countReuse() { ++reuses_; }

    // Full decodes made through this memo, and inspections that took a recorded result.
    std::int64_t decodes() const { return decodes_; }
    std::int64_t reuses() const { return reuses_; }

private:
    mutable std::mutex mutex_;
    std::map<std::tuple<std::string, const MP3FilePlatform*, std::int64_t>, Entry> entries_;
    std::atomic<bool> reusing_ = false;
    std::atomic<std::int64_t> decodes_ = 0;
    std::atomic<std::int64_t> reuses_ = 0;
};

}  // namespace sorvanti
