#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Packages/CompleteReleaseFile.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The file and document checks the package loaders share, on top of HotelReleaseFiles.
// Stateless; any thread. Nothing here writes.
class ReleasePackageFiles {
public:
    ReleasePackageFiles() = delete;

    // Throws corruptRelease unless the private directory holds exactly the entries `expected`;
    // the listing's own errors (HotelReleaseFiles::names) pass through.
    static void requireNames(const std::filesystem::path& directory, const std::set<std::string>& expected);

    // Checks one listed file below `root`, in this order: every directory between `root` and
    // the file is there (unsafePath when missing, storage(errno) when lstat fails otherwise)
    // and private (unsafePath); the file is a private file (unsafePath); its size is
    // `file.bytes` (corruptRelease, before any byte is read); the SHA-256 of its content,
    // streamed, is `file.sha256` (corruptRelease). Errors of the streamed digest pass through.
    // `file.path` must have passed its manifest's pattern (no "..", no empty part).
    static void verifyListed(const std::filesystem::path& root, const CompleteReleaseFile& file);
    // `verifyListed` of every file, several at a time on the shared WorkerPool: the failure
    // reported is the first in list order; a cancellation throws CancellationError.
    static void verifyListed(const std::filesystem::path& root, const std::vector<CompleteReleaseFile>& files,
                             const CancelToken& cancel);

    // Reads `document` again (at most `maximum` bytes) and throws corruptRelease unless the bytes
    // are exactly `expected`; the read's own errors pass through.
    static void requireUnchanged(const std::filesystem::path& document, std::span<const std::uint8_t> expected,
                                 std::int64_t maximum);

    // Whether the JSON value is an object whose keys are exactly `keys` (as a set).
    static bool hasExactKeys(const JsonValue& value, std::initializer_list<std::string_view> keys);

    // The "/"-separated parts of a relative path, empty ones included.
    static std::vector<std::string_view> parts(std::string_view path);

    // The bytes as text, without copying.
    static std::string_view text(std::span<const std::uint8_t> bytes) {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

}  // namespace sorvanti
