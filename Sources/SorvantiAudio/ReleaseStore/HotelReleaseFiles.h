#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {

// The one place where the release store, the download inbox installer and the package readers
// touch the file system, so that one set of rules holds for every file the player trusts:
//
// - Private file: a regular file owned by getuid(), not writable by group or others
//   (mode & 022 == 0), with exactly one link.
// - Private directory: a directory owned by getuid(), not writable by group or others.
// - Symbolic links are never followed; reads are bounded and must return exactly the size lstat
//   reported; a file is opened non-blocking and checked with fstat to be the very file lstat
//   saw and still private, so a file, FIFO or link swapped in between is refused, never read or
//   waited on.
// - New files are created exclusively with mode 0600; directories with mode 0700.
//
// Every path with a NUL byte is refused with unsafePath. "storage" carries the errno of a failed
// open, mkdir, fsync, lstat or rename. Errors of reading, writing and syncing through an open
// descriptor, of listing a directory and of the free-space query pass through as
// posix::PosixError. No operation removes what it created when it fails: callers work in staging
// directories they remove. Stateless; any thread may call any operation.
class HotelReleaseFiles {
public:
    HotelReleaseFiles() = delete;

    static constexpr std::size_t chunkSize = 262144;

    // lstat of the path itself; none when nothing is there (ENOENT). Throws unsafePath for a
    // NUL byte, storage(errno) for any other lstat failure.
    static std::optional<posix::FileStatus> info(const std::filesystem::path& path);

    // The whole content of a private file of at most `maximum` bytes. Throws unsafePath (missing,
    // not private, replaced after the check), limitExceeded (lstat size above `maximum`, before
    // opening; or more than `maximum` bytes read), storage(errno) (open or fstat), corruptRelease
    // (the bytes read differ in number from the lstat size); read errors pass through.
    static std::vector<std::uint8_t> read(const std::filesystem::path& path, std::int64_t maximum);

    // The entry names of a private directory ("." and ".." left out, hidden ones included).
    // Throws unsafePath unless a private directory is there (also when it was replaced after the
    // check), storage for lstat; listing errors pass through.
    static std::set<std::string> names(const std::filesystem::path& directory);

    // The path made absolute (against the working directory), without "." or ".." segments and
    // without a trailing separator. Pure but for reading the working directory.
    static std::filesystem::path standardized(const std::filesystem::path& path);

    // 64 lower-case hexadecimal characters: the SHA-256 of the bytes.
    static std::string hash(std::span<const std::uint8_t> bytes);
    static std::string hash(std::string_view bytes);
    // Exactly 64 bytes, each 0-9 or a-f.
    static bool validHash(std::string_view text);
    // Not blank after trimming white space and line breaks, at most 128 UTF-8 bytes, no control
    // character (invalid UTF-8 counts as one).
    static bool validID(std::string_view text);

    // Succeeds when the file system holding `path` has at least bytes + reserve free; throws
    // insufficientSpace otherwise, also when the sum overflows. The free-space query's error
    // passes through.
    static void space(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t reserve);

    // Copies a private file of exactly `bytes` bytes to a new file (mode 0600, never replacing
    // one) and syncs it, calling `progress` before each chunk is written (its error ends the copy
    // and passes through). Throws unsafePath (source not private or replaced), corruptRelease
    // (size differs from `bytes`, before the destination is made, or while copying),
    // storage(errno) (opening the source, creating the destination: EEXIST when it exists).
    // A partly written destination is left for the caller to remove.
    static void copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                     std::int64_t bytes, const std::function<void()>& progress);

    // fsync of a directory. Throws storage(errno).
    static void flushDirectory(const std::filesystem::path& directory);

    // Creates `destination` (mode 0600, exclusive: an existing file is never replaced), writes
    // the bytes and syncs them. Throws storage(errno) when it cannot be created; write and sync
    // errors pass through.
    static void write(std::span<const std::uint8_t> bytes, const std::filesystem::path& destination);

    // Publishes a document so that `target` only ever names a complete, synced one: writes the
    // bytes to a new temporary file "<temporaryPrefix><UPPER-CASE UUID>" beside the target (as
    // write does), renames it onto the target (exclusive: an existing target fails with
    // storage(EEXIST); otherwise it is replaced atomically) and syncs the directory. The
    // temporary file is removed on every failure, ignoring the outcome of that removal. Throws
    // as write, rename and flushDirectory (a failed directory sync leaves the new document in
    // place, possibly not durable).
    static void publish(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                        std::string_view temporaryPrefix, bool exclusive);

    // Renames `source` to `destination`. When exclusive, an existing destination fails with
    // storage(EEXIST) (renameat2 RENAME_NOREPLACE; never a plain rename instead); otherwise it is
    // replaced atomically. Throws storage(errno).
    static void rename(const std::filesystem::path& source, const std::filesystem::path& destination,
                       bool exclusive);

    // Makes sure a private directory is at the path, creating it with mode 0700 when nothing is
    // there. Throws storage(errno) when it cannot be created, unsafePath when what is there is
    // not a private directory.
    static void directory(const std::filesystem::path& directory);

    static bool isPrivateFile(const posix::FileStatus& status);
    static bool isPrivateDirectory(const posix::FileStatus& status);
};

}  // namespace sorvanti
