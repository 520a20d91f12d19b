/*
 * Performs path-based file operations under one set of ownership and permission checks. Reading
 * looks twice: lstat supplies a status for the privacy predicates, then the opened descriptor must
 * match that status and pass the predicate again. Writing runs in the order that durability needs:
 * write creates and syncs the content, rename gives it its final name and flushDirectory syncs the
 * directory, a sequence that publish carries out as a whole. No state is kept between calls.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

#include <unistd.h>

#include <algorithm>

#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Text.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

using posix::FileDescriptor;
using posix::FileStatus;
using posix::PosixError;

[[noreturn]] void fail(HotelReleaseError::Case errorCase) { throw HotelReleaseError(errorCase); }

[[noreturn]] void failStorage(const PosixError& error) {
    throw HotelReleaseError::makeStorage(static_cast<std::int32_t>(error.errorNumber()));
}

// System calls end a path at its first NUL, so a longer name would silently act on the shorter
// path before it.
void admit(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) fail(HotelReleaseError::Case::unsafePath);
}

// Opens what lstat saw as a private file and checks, on the descriptor, that it is that file and
// still private: a file swapped in, or a second link made, after the check is refused.
FileDescriptor openPrivateFile(const std::filesystem::path& path, const FileStatus& seen) {
    std::optional<FileDescriptor> opened;
    FileStatus now;
    try {
        opened = posix::openMatching(path, seen, O_RDONLY, &now);
    } catch (const PosixError& error) {
        failStorage(error);
    }
    if (!opened || !HotelReleaseFiles::isPrivateFile(now)) fail(HotelReleaseError::Case::unsafePath);
    return std::move(*opened);
}

FileStatus privateFileStatus(const std::filesystem::path& path) {
    std::optional<FileStatus> status = HotelReleaseFiles::info(path);
    // Here a missing file is an error like a file that is not private, whereas info reports
    // absence as an empty result.
    if (!status || !HotelReleaseFiles::isPrivateFile(*status)) fail(HotelReleaseError::Case::unsafePath);
    return *status;
}

}  // namespace

// Mode 0644 passes, while 0664 has the group write bit 020 and fails. The link count matters
// because a second hard link would let the same content be changed under another name.
bool HotelReleaseFiles::isPrivateFile(const FileStatus& status) {
    return status.type == posix::FileType::regular && status.owner == ::getuid() && (status.mode & 022U) == 0 &&
           status.linkCount == 1;
}

// Leaves out the link count, because on many file systems each subdirectory adds a link to its
// parent.
bool HotelReleaseFiles::isPrivateDirectory(const FileStatus& status) {
    return status.type == posix::FileType::directory && status.owner == ::getuid() && (status.mode & 022U) == 0;
}

std::optional<FileStatus> HotelReleaseFiles::info(const std::filesystem::path& path) {
    admit(path);
    try {
        return posix::lstatPath(path);
    } catch (const PosixError& error) {
        failStorage(error);
    }
}

std::vector<std::uint8_t> HotelReleaseFiles::read(const std::filesystem::path& path, std::int64_t maximum) {
    const FileStatus seen = privateFileStatus(path);
    // Refusing a negative size also keeps the unsigned conversions below valid.
    if (seen.size < 0 || seen.size > maximum) fail(HotelReleaseError::Case::limitExceeded);
    FileDescriptor file = openPrivateFile(path, seen);
    // Chunks no larger than the file seen (plus the byte that tells growth), so that reading a
    // small document does not allocate a quarter of a megabyte.
    const std::size_t chunk = std::min(chunkSize, static_cast<std::size_t>(seen.size) + 1);
    posix::BoundedRead content = posix::readBounded(file.get(), maximum, chunk);
    if (content.exceeded) fail(HotelReleaseError::Case::limitExceeded);
    // Catches a change during the read that stays within the limit: a file seen with 300 bytes
    // that yields 320 under a maximum of 16384 passes the check above and fails here.
    if (content.bytes.size() != static_cast<std::uint64_t>(seen.size)) fail(HotelReleaseError::Case::corruptRelease);
    return std::move(content.bytes);
}

std::set<std::string> HotelReleaseFiles::names(const std::filesystem::path& directory) {
    std::optional<FileStatus> seen = info(directory);
    if (!seen || !isPrivateDirectory(*seen)) fail(HotelReleaseError::Case::unsafePath);
    // Opening belongs to the listing, whose errors pass through; a directory swapped in after
    // the check is refused.
    FileStatus now;
    std::optional<FileDescriptor> opened = posix::openMatching(directory, *seen, O_RDONLY | O_DIRECTORY, &now);
    if (!opened || !isPrivateDirectory(now)) fail(HotelReleaseError::Case::unsafePath);
    std::vector<std::string> listed = posix::listDirectory(opened->get());
    return std::set<std::string>(listed.begin(), listed.end());
}

std::filesystem::path HotelReleaseFiles::standardized(const std::filesystem::path& path) {
    std::filesystem::path result = std::filesystem::absolute(path).lexically_normal();
    // Normalising keeps a trailing separator, so "/a/b/" has an empty file name and its parent
    // path is "/a/b". The root "/" is its own parent and stays unchanged.
    if (result.has_parent_path() && !result.has_filename()) result = result.parent_path();
    return result;
}

std::string HotelReleaseFiles::hash(std::span<const std::uint8_t> bytes) { return Sha256::hex(bytes); }

std::string HotelReleaseFiles::hash(std::string_view bytes) { return Sha256::hex(bytes); }

bool HotelReleaseFiles::validHash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // Upper-case digits are refused so that a digest has just one spelling, as release IDs are
        // compared as plain strings.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool HotelReleaseFiles::validID(std::string_view text) {
    // The limit counts bytes, not characters: 64 two-byte characters fill the 128 bytes exactly,
    // and 65 are too many.
    return !text::isBlank(text) && text.size() <= 128 && !text::containsControl(text);
}

void HotelReleaseFiles::space(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t reserve) {
    admit(path);
    const std::uint64_t available = posix::freeSpace(path);
    std::uint64_t needed = 0;
    // The overflow test comes first, because a wrapped sum could be small enough to look as if it
    // fitted.
    if (__builtin_add_overflow(bytes, reserve, &needed) || available < needed) {
        fail(HotelReleaseError::Case::insufficientSpace);
    }
}

void HotelReleaseFiles::copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                             std::int64_t bytes, const std::function<void()>& progress) {
    admit(destination);
    const FileStatus seen = privateFileStatus(source);
    if (seen.size != bytes) fail(HotelReleaseError::Case::corruptRelease);
    FileDescriptor input = openPrivateFile(source, seen);
    FileDescriptor output;
    try {
        output = posix::createPrivateFile(destination);
    } catch (const PosixError& error) {
        failStorage(error);
    }
    std::vector<std::uint8_t> buffer(chunkSize);
    std::int64_t copied = 0;
    for (;;) {
        const std::size_t count = posix::readSome(input.get(), buffer.data(), buffer.size());
        if (count == 0) break;
        if (progress) progress();
        // Stops a growing source before the surplus is written. For 300000 bytes, a full first
        // chunk of 262144 leaves 37856, and a larger second read fails. It also keeps copied from
        // passing bytes, so the difference never turns negative before the cast.
        if (static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(bytes - copied)) {
            fail(HotelReleaseError::Case::corruptRelease);
        }
        posix::writeAll(output.get(), buffer.data(), count);
        copied += static_cast<std::int64_t>(count);
    }
    // Reached at end of file, where a smaller total means that the source shrank after its size
    // was checked.
    if (copied != bytes) fail(HotelReleaseError::Case::corruptRelease);
    // Syncs the file's content only; making its name durable takes a flushDirectory on the parent.
    posix::syncDescriptor(output.get());
}

void HotelReleaseFiles::flushDirectory(const std::filesystem::path& directory) {
    admit(directory);
    try {
        posix::syncDirectory(directory);
    } catch (const PosixError& error) {
        failStorage(error);
    }
}

void HotelReleaseFiles::write(std::span<const std::uint8_t> bytes, const std::filesystem::path& destination) {
    admit(destination);
    FileDescriptor output;
    try {
        output = posix::createPrivateFile(destination);
    } catch (const PosixError& error) {
        failStorage(error);
    }
    posix::writeAll(output.get(), bytes);
    posix::syncDescriptor(output.get());
}

void HotelReleaseFiles::publish(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                                std::string_view temporaryPrefix, bool exclusive) {
    admit(target);
    // Sharing the target's directory keeps both names on one file system, which an atomic rename
    // needs.
    const std::filesystem::path temporary =
        target.parent_path() / (std::string(temporaryPrefix) + UUID::random().uppercaseString());
    try {
        write(bytes, temporary);
        rename(temporary, target, exclusive);
    } catch (...) {
        (void)::unlink(temporary.c_str());
        throw;
    }
    // Stands outside the try block because the temporary name is gone after the rename, so there
    // is nothing left to unlink.
    flushDirectory(target.parent_path());
}

void HotelReleaseFiles::rename(const std::filesystem::path& source, const std::filesystem::path& destination,
                               bool exclusive) {
    admit(source);
    admit(destination);
    try {
        // Neither branch syncs a directory; publish and HotelReleaseStore::activate do that after
        // the rename.
        if (exclusive) {
            posix::renameExclusive(source, destination);
        } else {
            posix::renamePath(source, destination);
        }
    } catch (const PosixError& error) {
        failStorage(error);
    }
}

void HotelReleaseFiles::directory(const std::filesystem::path& directory) {
    if (!info(directory)) {
        try {
            posix::createPrivateDirectory(directory);
        } catch (const PosixError& error) {
            failStorage(error);
        }
    }
    // Looked up afresh in both cases, so an entry that was already there is judged by the same
    // rule as a new directory. A symbolic link fails even when it points to a private directory,
    // since lstat reports the link itself.
    std::optional<FileStatus> now = info(directory);
    if (!now || !isPrivateDirectory(*now)) fail(HotelReleaseError::Case::unsafePath);
}

}  // namespace sorvanti
