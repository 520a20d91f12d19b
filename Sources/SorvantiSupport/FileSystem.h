#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>

#include "SorvantiSupport/SystemCallFaults.h"

// The one POSIX file layer. It never decides which component error a caller reports: failures
// of the operating system are thrown as PosixError with the errno, which callers translate.
// Every open adds O_NOFOLLOW | O_CLOEXEC, so a symbolic link in the last path component is
// never followed and no descriptor leaks into a child process. All functions may be called from
// any thread; they keep no state. A path holding a NUL byte is refused with EINVAL before any
// call, never cut short.
namespace sorvanti::posix {

class PosixError : public std::exception {
public:
    PosixError(SystemCall call, int errorNumber);
    SystemCall call() const noexcept { return call_; }
    int errorNumber() const noexcept { return errorNumber_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    SystemCall call_;
    int errorNumber_;
    std::string what_;
};

// Name of a call for messages ("open", "renameat2", ...).
const char* systemCallName(SystemCall call) noexcept;

enum class FileType { regular, directory, symbolicLink, fifo, socket, characterDevice, blockDevice, unknown };

// What lstat or fstat saw of one file.
struct FileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;  // type and permission bits as st_mode holds them
    std::uint32_t owner = 0;
    std::uint64_t linkCount = 0;
    std::int64_t size = 0;
    FileType type = FileType::unknown;

    std::uint32_t permissions() const noexcept { return mode & 07777U; }
    // Same device and inode: the same file, whatever its name now.
    bool isSameFile(const FileStatus& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileStatus&) const = default;
};

// Owns one descriptor and closes it on destruction; a failing close is ignored (the data that
// matters was synced before). Move-only. Not thread-safe.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return descriptor_; }
    bool valid() const noexcept { return descriptor_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the descriptor held (if any) and takes `descriptor`.
    void reset(int descriptor = -1) noexcept;

private:
    int descriptor_ = -1;
};

// lstat: the status of the path itself (a symbolic link is reported, not followed). None when
// nothing is there (ENOENT); any other failure throws PosixError.
std::optional<FileStatus> lstatPath(const std::filesystem::path& path);
// fstat of an open descriptor. Throws PosixError.
FileStatus fstatDescriptor(int descriptor);

// True when `path` is absolute, already in standard form (no "." or ".." segment, no empty
// segment, no trailing "/" but for "/" itself) and free of symbolic links: every existing
// component is a real directory (the last may be any non-link file), so the deepest existing
// ancestor resolves to itself. A not-yet-existing tail below it passes as written. A component
// that cannot be examined (lstat failing other than with ENOENT) makes the path non-canonical.
// Never throws.
bool isCanonicalPath(const std::filesystem::path& path) noexcept;

// open(2) with O_NOFOLLOW | O_CLOEXEC added; EINTR is retried. Throws PosixError.
FileDescriptor openPath(const std::filesystem::path& path, int flags, ::mode_t mode = 0);

// Opens the file that lstat saw as `expected`, with O_NONBLOCK added so that a FIFO swapped in
// never blocks the opener, then checks with fstat that the descriptor is that file: same device
// and inode, same type. None when something else is there now. Throws PosixError when open or
// fstat fails. `status` receives the fstat record when given (owner, mode and links as they are
// now, for callers that re-check them).
std::optional<FileDescriptor> openMatching(const std::filesystem::path& path, const FileStatus& expected,
                                           int flags = O_RDONLY, FileStatus* status = nullptr);

// One read(2) of at most `size` bytes; EINTR is retried. Returns 0 at end of file. Throws
// PosixError.
std::size_t readSome(int descriptor, void* buffer, std::size_t size);
// Up to `count` bytes at `offset` (pread(2), reported as read; EINTR is retried); fewer only at
// end of file. The descriptor's own position is left alone. Throws PosixError.
std::vector<std::uint8_t> readAt(int descriptor, std::int64_t offset, std::size_t count);

struct BoundedRead {
    std::vector<std::uint8_t> bytes;
    // True when more than the maximum was there; `bytes` then holds maximum + 1 bytes at most.
    bool exceeded = false;
};
// Reads to end of file in chunks of at most `chunkSize` bytes, never asking for more than
// maximum + 1 bytes in total, so an oversized or growing file is found without reading it
// whole. `maximum` must not be negative (std::invalid_argument). Throws PosixError.
BoundedRead readBounded(int descriptor, std::int64_t maximum, std::size_t chunkSize = 262144);

// Writes every byte (short writes and EINTR continue). Throws PosixError.
void writeAll(int descriptor, const void* data, std::size_t size);
inline void writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    writeAll(descriptor, bytes.data(), bytes.size());
}
// fsync. Throws PosixError.
void syncDescriptor(int descriptor);
// Opens the directory (O_RDONLY | O_DIRECTORY, no follow) and fsyncs it, so that entries
// created, renamed or removed in it are durable. Throws PosixError.
void syncDirectory(const std::filesystem::path& path);

// Creates a new file with mode 0600 for writing; an existing entry (EEXIST) or any other failure
// throws PosixError. Nothing is ever replaced.
FileDescriptor createPrivateFile(const std::filesystem::path& path);
// Opens a new file without a name (O_TMPFILE, mode 0600) in `directory` for writing: until
// linkUnnamedFile() names it, nothing in the directory shows it, and a crash leaves nothing
// behind. None when the kernel or file system cannot make one (EOPNOTSUPP, EISDIR, EINVAL);
// any other failure throws PosixError (reported as open of `directory`).
std::optional<FileDescriptor> openUnnamedFile(const std::filesystem::path& directory);
// Gives the unnamed file open at `descriptor` the name `path` (linkat), its only name; an
// existing entry fails with EEXIST and is left alone. Throws PosixError (link).
void linkUnnamedFile(int descriptor, const std::filesystem::path& path);
// link(2): `to` becomes a second name of `from`; an existing `to` fails with EEXIST. Throws
// PosixError (link).
void linkPath(const std::filesystem::path& from, const std::filesystem::path& to);

// A new private (0600) file named `prefix` followed by six random characters (mkostemp), open
// for reading and writing. The caller removes the name. Throws PosixError (open).
struct TemporaryFile {
    FileDescriptor descriptor;
    std::filesystem::path path;
};
TemporaryFile createTemporaryFile(const std::filesystem::path& prefix);
// True for `prefix` followed by the six letters and digits that mkstemp puts in place of
// "XXXXXX": the name of such a temporary file.
bool isTemporaryName(std::string_view name, std::string_view prefix);
// Removes the regular files of `directory` whose names `ours` accepts, and nothing else: what a
// killed writer left. An entry of such a name that is not a regular file (a directory, a link) is
// not the writer's and stays. The caller holds the lock that guards the directory, and syncs the
// directory when this returns true (something was removed). Throws PosixError (listing, lstat,
// unlink).
bool removeEntries(const std::filesystem::path& directory, const std::function<bool(std::string_view)>& ours);

// mkdir with mode 0700; an existing entry (EEXIST) or any other failure throws PosixError.
void createPrivateDirectory(const std::filesystem::path& path);

// Thrown by replaceFileAtomically. afterRename() tells a failure after the rename took effect
// (the directory sync: the new content is in place but may not be durable) from one before it
// (the old file is untouched and the temporary file removed).
class ReplaceError : public PosixError {
public:
    ReplaceError(SystemCall call, int errorNumber, bool afterRename)
        : PosixError(call, errorNumber), afterRename_(afterRename) {}
    bool afterRename() const noexcept { return afterRename_; }

private:
    bool afterRename_;
};

// Replaces the file at `path` atomically: writes a private (0600) temporary file beside it,
// fsyncs it, renames it over `path` and fsyncs the directory. Readers see the old content or the
// new, never a mix. Throws ReplaceError. Two writers of one path must be kept apart by the
// caller (its lock).
void replaceFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The two halves of replaceFileAtomically, for a caller that decides between them whether the
// new content may still take the place (a writer that may have been overtaken). The first writes
// and fsyncs the private temporary "<path>.tmp-<pid>-<counter>" and returns its path (a failure
// removes it); the second renames it over `path`, or removes it when the rename fails, and fsyncs
// the directory. Both throw ReplaceError as replaceFileAtomically does.
std::filesystem::path stageReplacement(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void publishReplacement(const std::filesystem::path& staged, const std::filesystem::path& path);

// rename(2): an existing destination is replaced atomically. Throws PosixError.
void renamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// renameat2 with RENAME_NOREPLACE: an existing destination fails with EEXIST. There is no
// fallback to a plain rename: a kernel or file system without support fails with its own errno
// (EINVAL or ENOSYS). Throws PosixError.
void renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink. Throws PosixError.
void removeFile(const std::filesystem::path& path);

// Bytes available to an unprivileged user on the file system holding `path` (statvfs
// f_bavail * f_frsize, saturating). Throws PosixError.
std::uint64_t freeSpace(const std::filesystem::path& path);

// Every entry name of a directory, hidden ones included, without "." and "..", sorted by bytes.
// The path is opened without following a symbolic link. Throws PosixError.
std::vector<std::string> listDirectory(const std::filesystem::path& path);
// The same for an open directory descriptor (which is left open and unchanged).
std::vector<std::string> listDirectory(int directoryDescriptor);

}  // namespace sorvanti::posix
