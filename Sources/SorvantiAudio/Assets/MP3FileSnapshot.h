#pragma once

#include <cstdint>
#include <string>

namespace sorvanti {

// The identity of an MP3 file as `lstat` sees it; any difference means the file changed.
struct MP3FileSnapshot {
    std::int32_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanos = 0;

    friend bool operator==(const MP3FileSnapshot&, const MP3FileSnapshot&) = default;

    // Throws MP3AssetFailure::invalidFile unless the path names a regular file (not a symbolic
    // link) with one link, owned by the effective user, writable by neither group nor others.
    static MP3FileSnapshot read(const std::string& path);
};

}  // namespace sorvanti
