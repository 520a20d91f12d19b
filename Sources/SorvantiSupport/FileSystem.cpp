/*
 * Wraps Linux file calls so that failures surface as PosixError carrying the call and its errno.
 * The path functions follow one order: refuse embedded NULs, ask the fault seam for an injected
 * error, then make the real call. Descriptors travel in the move-only FileDescriptor, which closes
 * what it replaces. On top of these sit the larger operations: bounded reads, directory listings,
 * and atomic replacement, which stages a synced temporary file, renames it over the target and
 * syncs the directory.
 */
#include "SorvantiSupport/FileSystem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace sorvanti::posix {
namespace {

// The error number is passed by value, so later calls that change errno cannot alter what is
// reported.
[[noreturn]] void fail(SystemCall call, int errorNumber) { throw PosixError(call, errorNumber); }

// c_str() would silently cut a path at an embedded NUL and name another file.
const char* checkedPath(const std::filesystem::path& path, SystemCall call) {
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos) fail(call, EINVAL);
    return text.c_str();
}

// Must run before the real call, so that an injected failure leaves the file system untouched.
// Calls that work on a descriptor pass no path to the seam.
void injectOrPass(SystemCall call, std::string_view path = {}) {
    if (int injected = injectedFault(call, path); injected != 0) fail(call, injected);
}

FileType typeOf(::mode_t mode) {
    // The masked value is compared whole because the type codes share bits: S_IFSOCK contains the
    // bit of S_IFREG.
    switch (mode & S_IFMT) {
    case S_IFREG: return FileType::regular;
    case S_IFDIR: return FileType::directory;
    case S_IFLNK: return FileType::symbolicLink;
    case S_IFIFO: return FileType::fifo;
    case S_IFSOCK: return FileType::socket;
    case S_IFCHR: return FileType::characterDevice;
    case S_IFBLK: return FileType::blockDevice;
    default: return FileType::unknown;
    }
}

FileStatus statusOf(const struct ::stat& raw) {
    FileStatus status;
    status.device = static_cast<std::uint64_t>(raw.st_dev);
    status.inode = static_cast<std::uint64_t>(raw.st_ino);
    // Keeps the full st_mode, type bits included, so permission checks have to mask it.
    status.mode = static_cast<std::uint32_t>(raw.st_mode);
    status.owner = static_cast<std::uint32_t>(raw.st_uid);
    status.linkCount = static_cast<std::uint64_t>(raw.st_nlink);
    status.size = static_cast<std::int64_t>(raw.st_size);
    status.type = typeOf(raw.st_mode);
    return status;
}

// Gives, for example, "open: No such file or directory (errno 2)".
std::string errorText(SystemCall call, int errorNumber) {
    return std::string(systemCallName(call)) + ": " + std::generic_category().message(errorNumber) +
           " (errno " + std::to_string(errorNumber) + ")";
}

}  // namespace

PosixError::PosixError(SystemCall call, int errorNumber)
    : call_(call), errorNumber_(errorNumber), what_(errorText(call, errorNumber)) {}

const char* systemCallName(SystemCall call) noexcept {
    // No default label, so compilers that check enum switches can report a missing case; the text
    // after the switch covers values outside the enumeration.
    switch (call) {
    case SystemCall::open: return "open";
    case SystemCall::read: return "read";
    case SystemCall::write: return "write";
    case SystemCall::fsync: return "fsync";
    case SystemCall::rename: return "rename";
    case SystemCall::mkdir: return "mkdir";
    case SystemCall::unlink: return "unlink";
    case SystemCall::lstat: return "lstat";
    case SystemCall::fstat: return "fstat";
    case SystemCall::statvfs: return "statvfs";
    case SystemCall::listDirectory: return "readdir";
    case SystemCall::flock: return "flock";
    case SystemCall::sqliteWrite: return "sqlite write";
    case SystemCall::sqliteUnlink: return "sqlite unlink";
    case SystemCall::link: return "link";
    }
    return "system call";
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // release() leaves the source at -1 before reset() closes the old descriptor here, so exactly
    // one object owns the number afterwards.
    if (this != &other) reset(other.release());
    return *this;
}

int FileDescriptor::release() noexcept {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}

void FileDescriptor::reset(int descriptor) noexcept {
    // Resetting to the descriptor already held must not close it, or the object would keep a dead
    // number.
    if (descriptor_ >= 0 && descriptor_ != descriptor) {
        // Linux frees the descriptor even when close reports EINTR: never retry.
        (void)::close(descriptor_);
    }
    descriptor_ = descriptor;
}

std::optional<FileStatus> lstatPath(const std::filesystem::path& path) {
    const char* cPath = checkedPath(path, SystemCall::lstat);
    injectOrPass(SystemCall::lstat, path.native());
    struct ::stat raw {};
    if (::lstat(cPath, &raw) != 0) {
        // Only ENOENT means absent. A path that runs through a regular file fails with ENOTDIR and
        // throws.
        if (errno == ENOENT) return std::nullopt;
        fail(SystemCall::lstat, errno);
    }
    return statusOf(raw);
}

FileStatus fstatDescriptor(int descriptor) {
    injectOrPass(SystemCall::fstat);
    struct ::stat raw {};
    if (::fstat(descriptor, &raw) != 0) fail(SystemCall::fstat, errno);
    return statusOf(raw);
}

// Works in two passes: the text must be absolute with no empty, "." or ".." segment, then each
// existing prefix is checked on disk from the root down. The disk answer holds only for the moment
// of the call.
bool isCanonicalPath(const std::filesystem::path& path) noexcept {
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return false;
    if (text == "/") return true;
    std::vector<std::string_view> segments;
    for (std::size_t start = 1;;) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view segment(text.data() + start, end - start);
        // A doubled or trailing slash shows up as an empty segment: "/a//b" and "/a/" are both
        // refused.
        if (segment.empty() || segment == "." || segment == "..") return false;
        segments.push_back(segment);
        if (end == text.size()) break;
        start = end + 1;
    }
    std::string prefix;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        prefix += '/';
        prefix += segments[index];
        std::optional<FileStatus> status;
        try {
            status = lstatPath(prefix);
        } catch (const std::exception&) {
            // A component that cannot be examined, for instance for lack of permission, counts as
            // not canonical.
            return false;
        }
        // Nothing below a missing component exists either: the rest is a tail to be created.
        if (!status) return true;
        if (status->type == FileType::symbolicLink) return false;
        // Only the last component may be something other than a directory: "/d/f" passes with f a
        // regular file, "/d/f/x" does not.
        if (index + 1 < segments.size() && status->type != FileType::directory) return false;
    }
    return true;
}

FileDescriptor openPath(const std::filesystem::path& path, int flags, ::mode_t mode) {
    const char* cPath = checkedPath(path, SystemCall::open);
    injectOrPass(SystemCall::open, path.native());
    for (;;) {
        // O_NOFOLLOW guards only the last component; links in parent directories are still
        // followed. O_CLOEXEC is set in the same call so that a concurrent fork and exec cannot
        // inherit the descriptor.
        int descriptor = ::open(cPath, flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (descriptor >= 0) return FileDescriptor(descriptor);
        if (errno != EINTR) fail(SystemCall::open, errno);
    }
}

std::optional<FileDescriptor> openMatching(const std::filesystem::path& path, const FileStatus& expected,
                                           int flags, FileStatus* status) {
    // O_NONBLOCK keeps the open from hanging if the path now names a FIFO with no writer. The
    // returned descriptor keeps that flag.
    FileDescriptor descriptor = openPath(path, flags | O_NONBLOCK);
    // The check uses the opened descriptor, not the path, so a rename after the open cannot change
    // which file was compared.
    FileStatus now = fstatDescriptor(descriptor.get());
    if (!now.isSameFile(expected) || now.type != expected.type) return std::nullopt;
    // Written only on a match; after nullopt the caller's status is unchanged.
    if (status != nullptr) *status = now;
    return descriptor;
}

// May return fewer bytes than asked. Zero means end of file when size is not zero.
std::size_t readSome(int descriptor, void* buffer, std::size_t size) {
    injectOrPass(SystemCall::read);
    for (;;) {
        ssize_t count = ::read(descriptor, buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) fail(SystemCall::read, errno);
    }
}

// pread leaves the descriptor's own position alone. End of file shortens the result: 50 bytes
// asked at offset 80 of a 100-byte file return 20.
std::vector<std::uint8_t> readAt(int descriptor, std::int64_t offset, std::size_t count) {
    injectOrPass(SystemCall::read);
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(descriptor, bytes.data() + done, count - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(SystemCall::read, errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Reads one byte past the maximum to tell a file that fits exactly from one that is too long. With
// maximum 10 and chunks of 4, a long file is read as 4, 4 and 3 bytes; the 11th sets exceeded and
// stays in the result.
BoundedRead readBounded(int descriptor, std::int64_t maximum, std::size_t chunkSize) {
    if (maximum < 0) throw std::invalid_argument("readBounded: negative maximum");
    if (chunkSize == 0) throw std::invalid_argument("readBounded: empty chunk");
    BoundedRead result;
    // A signed maximum plus one always fits in 64 unsigned bits.
    const std::uint64_t limit = static_cast<std::uint64_t>(maximum);
    for (;;) {
        const std::uint64_t total = result.bytes.size();
        // Never zero, because the loop ends once the total passes the limit; a zero-byte request
        // would look like end of file.
        const std::uint64_t wanted = std::min<std::uint64_t>(limit + 1 - total, chunkSize);
        const std::size_t start = result.bytes.size();
        result.bytes.resize(start + static_cast<std::size_t>(wanted));
        std::size_t count = readSome(descriptor, result.bytes.data() + start, static_cast<std::size_t>(wanted));
        // Cuts off the part of the chunk that a short read did not fill.
        result.bytes.resize(start + count);
        if (count == 0) break;
        if (result.bytes.size() > static_cast<std::uint64_t>(maximum)) {
            result.exceeded = true;
            break;
        }
    }
    return result;
}

void writeAll(int descriptor, const void* data, std::size_t size) {
    const auto* cursor = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // Asked again for every chunk, so a fault can also strike after part of the data has been
        // written.
        injectOrPass(SystemCall::write);
        ssize_t count = ::write(descriptor, cursor, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail(SystemCall::write, errno);
        }
        // A short write is normal: the loop goes on from the first unwritten byte. On a throw, the
        // bytes already written stay in the file.
        cursor += count;
        size -= static_cast<std::size_t>(count);
    }
}

void syncDescriptor(int descriptor) {
    injectOrPass(SystemCall::fsync);
    if (::fsync(descriptor) != 0) fail(SystemCall::fsync, errno);
}

// A new or renamed entry survives a crash only once its directory is synced; syncing the file
// itself does not guarantee that.
void syncDirectory(const std::filesystem::path& path) {
    FileDescriptor directory = openPath(path, O_RDONLY | O_DIRECTORY);
    syncDescriptor(directory.get());
}

FileDescriptor createPrivateFile(const std::filesystem::path& path) {
    // O_EXCL makes any existing entry, even a dangling symbolic link, fail with EEXIST.
    return openPath(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

// The file has no name until linkUnnamedFile gives it one, so a crash before then leaves nothing
// to clean up. None tells the caller that this needs another way, such as a named temporary file.
std::optional<FileDescriptor> openUnnamedFile(const std::filesystem::path& directory) {
    const char* cPath = checkedPath(directory, SystemCall::open);
    // Old kernels take O_TMPFILE for O_DIRECTORY (EISDIR); file systems without it say EOPNOTSUPP.
    const auto unsupported = [](int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; };
    if (int injected = injectedFault(SystemCall::open, directory.native()); injected != 0) {
        // Injected errors pass through the same test as real ones, so the unsupported case can be
        // exercised on any file system.
        if (unsupported(injected)) return std::nullopt;
        fail(SystemCall::open, injected);
    }
    for (;;) {
        int descriptor = ::open(cPath, O_TMPFILE | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor >= 0) return FileDescriptor(descriptor);
        if (errno == EINTR) continue;
        if (unsupported(errno)) return std::nullopt;
        fail(SystemCall::open, errno);
    }
}

// linkat never replaces an existing target; that fails with EEXIST.
void linkUnnamedFile(int descriptor, const std::filesystem::path& path) {
    const char* cPath = checkedPath(path, SystemCall::link);
    injectOrPass(SystemCall::link, path.native());
    if (::linkat(descriptor, "", AT_FDCWD, cPath, AT_EMPTY_PATH) == 0) return;
    // Without CAP_DAC_READ_SEARCH the empty path is refused with ENOENT; /proc names the same
    // open file for anyone who holds the descriptor.
    if (errno != ENOENT) fail(SystemCall::link, errno);
    const std::string procPath = "/proc/self/fd/" + std::to_string(descriptor);
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file and
    // not the entry. If the first ENOENT really meant a missing target directory, this call
    // reports it again.
    if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, cPath, AT_SYMLINK_FOLLOW) != 0) fail(SystemCall::link, errno);
}

void linkPath(const std::filesystem::path& from, const std::filesystem::path& to) {
    const char* cFrom = checkedPath(from, SystemCall::link);
    const char* cTo = checkedPath(to, SystemCall::link);
    // With two paths involved, the seam is asked about the destination.
    injectOrPass(SystemCall::link, to.native());
    if (::link(cFrom, cTo) != 0) fail(SystemCall::link, errno);
}

TemporaryFile createTemporaryFile(const std::filesystem::path& prefix) {
    std::string name = prefix.native() + "XXXXXX";
    checkedPath(name, SystemCall::open);
    injectOrPass(SystemCall::open, name);
    // mkostemp overwrites the six X characters in place, so name holds the real path only after
    // this call; the fault seam above still sees the template.
    int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) fail(SystemCall::open, errno);
    return TemporaryFile{FileDescriptor(descriptor), std::filesystem::path(std::move(name))};
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
    constexpr std::size_t randomCharacters = 6;
    // The length test comes first so that the iterator past the prefix stays in range. With prefix
    // "a-", "a-x9QzT0" matches and "a-x9" does not.
    return name.size() == prefix.size() + randomCharacters && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

bool removeEntries(const std::filesystem::path& directory, const std::function<bool(std::string_view)>& ours) {
    bool removed = false;
    // The names are collected before anything is deleted, so removals cannot disturb the directory
    // scan.
    for (const std::string& name : listDirectory(directory)) {
        if (!ours(name)) continue;
        const std::optional<FileStatus> status = lstatPath(directory / name);
        // Skips entries that vanished since the listing and anything but regular files, even when
        // the name matches. One that vanishes after this check makes removeFile throw, with
        // earlier removals kept.
        if (!status || status->type != FileType::regular) continue;
        removeFile(directory / name);
        removed = true;
    }
    return removed;
}

void createPrivateDirectory(const std::filesystem::path& path) {
    const char* cPath = checkedPath(path, SystemCall::mkdir);
    injectOrPass(SystemCall::mkdir, path.native());
    // Creates one level only; a missing parent or an existing entry throws.
    if (::mkdir(cPath, 0700) != 0) fail(SystemCall::mkdir, errno);
}

void replaceFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    publishReplacement(stageReplacement(path, bytes), path);
}

std::filesystem::path stageReplacement(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // One writer per path is the caller's rule (its lock); the pid and a counter keep two
    // threads of this process apart.
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path temporary = path;
    // Appending to the full path keeps the temporary in the target's directory, so the later
    // rename stays on one file system. "/d/a" becomes, for instance, "/d/a.tmp-123-0".
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    try {
        checkedPath(path, SystemCall::open);
        FileDescriptor file = createPrivateFile(temporary);
        try {
            writeAll(file.get(), bytes);
            // The contents must reach the disk before the rename, or a crash could leave the final
            // name on incomplete data.
            syncDescriptor(file.get());
        } catch (...) {
            file.reset();
            (void)::unlink(temporary.c_str());
            throw;
        }
    } catch (const PosixError& error) {
        // The false flag goes with failures where the target still has its old contents;
        // publishReplacement passes true once the rename has happened.
        throw ReplaceError(error.call(), error.errorNumber(), false);
    }
    return temporary;
}

void publishReplacement(const std::filesystem::path& staged, const std::filesystem::path& path) {
    std::filesystem::path directory = path.parent_path();
    // A bare file name has no parent path, and opening an empty path would fail.
    if (directory.empty()) directory = ".";
    try {
        renamePath(staged, path);
    } catch (const PosixError& error) {
        (void)::unlink(staged.c_str());
        throw ReplaceError(error.call(), error.errorNumber(), false);
    }
    try {
        syncDirectory(directory);
    } catch (const PosixError& error) {
        // The new contents are already visible under path; only their survival of a crash is
        // unconfirmed.
        throw ReplaceError(error.call(), error.errorNumber(), true);
    }
}

// An existing target is replaced in one step; renameExclusive is the variant that refuses.
void renamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
    const char* cFrom = checkedPath(from, SystemCall::rename);
    const char* cTo = checkedPath(to, SystemCall::rename);
    injectOrPass(SystemCall::rename, to.native());
    if (::rename(cFrom, cTo) != 0) fail(SystemCall::rename, errno);
}

void renameExclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    const char* cFrom = checkedPath(from, SystemCall::rename);
    const char* cTo = checkedPath(to, SystemCall::rename);
    injectOrPass(SystemCall::rename, to.native());
    // RENAME_NOREPLACE makes the existence check and the rename one atomic step, failing with
    // EEXIST when the target exists.
    if (::renameat2(AT_FDCWD, cFrom, AT_FDCWD, cTo, RENAME_NOREPLACE) != 0) fail(SystemCall::rename, errno);
}

// A missing file throws ENOENT. A symbolic link is removed itself, not its target.
void removeFile(const std::filesystem::path& path) {
    const char* cPath = checkedPath(path, SystemCall::unlink);
    injectOrPass(SystemCall::unlink, path.native());
    if (::unlink(cPath) != 0) fail(SystemCall::unlink, errno);
}

std::uint64_t freeSpace(const std::filesystem::path& path) {
    const char* cPath = checkedPath(path, SystemCall::statvfs);
    injectOrPass(SystemCall::statvfs, path.native());
    struct ::statvfs raw {};
    if (::statvfs(cPath, &raw) != 0) fail(SystemCall::statvfs, errno);
    std::uint64_t bytes = 0;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4,096,000. A product beyond 64 bits is capped at the maximum.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(raw.f_bavail), static_cast<std::uint64_t>(raw.f_frsize),
                               &bytes)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return bytes;
}

std::vector<std::string> listDirectory(const std::filesystem::path& path) {
    FileDescriptor directory = openPath(path, O_RDONLY | O_DIRECTORY);
    return listDirectory(directory.get());
}

std::vector<std::string> listDirectory(int directoryDescriptor) {
    injectOrPass(SystemCall::listDirectory);
    // fdopendir takes the descriptor it is given: hand it a duplicate so the caller's stays open.
    int duplicate = ::fcntl(directoryDescriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) fail(SystemCall::listDirectory, errno);
    DIR* stream = ::fdopendir(duplicate);
    if (stream == nullptr) {
        // close may overwrite errno, so the fdopendir error is saved first.
        int saved = errno;
        ::close(duplicate);
        fail(SystemCall::listDirectory, saved);
    }
    // Closes the stream, and the duplicate with it, on normal return and when a later step throws.
    struct Closer {
        DIR* stream;
        ~Closer() { ::closedir(stream); }
    } closer{stream};
    // The duplicate shares the read position: start from the top whatever was read before.
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const struct ::dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) fail(SystemCall::listDirectory, errno);
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Copies the name, since the entry's storage may be reused by the next readdir.
        names.emplace_back(name);
    }
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sorvanti::posix
