/*
 * Judges paths with lstat, reads documents through a descriptor matched to the judged file, and
 * publishes JSON through a temporary file and a rename. readFile() and atomicJSON() both rely on
 * privateStat(), which keeps the rules on owner, mode, type and links in one place. The one piece
 * of shared state is the atomic `injectedFault`, which atomicJSON() consults at its steps so that
 * a test can make one fail.
 */
#include "SorvantiStartup/PrivateFiles.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "SorvantiSupport/SystemCallFaults.h"

namespace sorvanti {

namespace {

constexpr std::size_t maximumPathBytes = 4096;

std::atomic<PublicationFault> injectedFault{PublicationFault::none};

bool faulted(PublicationFault step) { return injectedFault.load() == step; }

// Closes its descriptor at the end of the scope, also when a Failure passes through. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void injectPublicationFault(PublicationFault fault) { injectedFault.store(fault); }

struct stat privateStat(const std::string& path, bool directory) {
    struct stat record {};
    if (::lstat(path.c_str(), &record) != 0) throw Failure("unsafe_path");
    if (record.st_uid != ::getuid()) throw Failure("unsafe_path");
    // Masks the group and other bits: 0600 and 0700 pass, while 0640 leaves 040 and fails.
    if ((record.st_mode & 077) != 0) throw Failure("unsafe_path");
    // lstat does not follow links, so a symbolic link is neither type and is refused here.
    bool typeMatches = directory ? S_ISDIR(record.st_mode) : S_ISREG(record.st_mode);
    if (!typeMatches) throw Failure("unsafe_path");
    // A second hard link would let the file be changed under another name. Directories are exempt
    // because subdirectories can raise their link count.
    if (!directory && record.st_nlink != 1) throw Failure("unsafe_path");
    return record;
}

bool exists(const std::string& path) {
    struct stat record {};
    if (::lstat(path.c_str(), &record) == 0) return true;
    // Other errors, such as a denied search permission, must not pass for absence: importReply()
    // chooses its path by this answer.
    if (errno == ENOENT) return false;
    throw Failure("path_unavailable");
}

std::string canonical(const std::string& path) {
    // A zero byte would end c_str() early, and realpath would then judge a shorter path.
    if (path.empty() || path.front() != '/' || path.size() > maximumPathBytes ||
        path.find('\0') != std::string::npos) {
        throw Failure("unsafe_path");
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) throw Failure("path_unavailable");
    // Links, dot segments, doubled slashes and a trailing slash all make the resolved form differ.
    if (path != resolved.get()) throw Failure("noncanonical_path");
    return path;
}

std::string readFile(const std::string& path, std::size_t maximum) {
    struct stat examined = privateStat(path, false);
    if (examined.st_size < 1 || static_cast<std::size_t>(examined.st_size) > maximum) {
        throw Failure("file_budget");
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the lstat;
    // O_NOFOLLOW refuses a link put there.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw Failure("file_open");
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != examined.st_dev ||
        opened.st_ino != examined.st_ino) {
        throw Failure("file_changed");
    }
    // The spare byte makes growth visible even for a file of exactly `maximum` bytes: the count
    // then exceeds the examined size. A short read is refused too.
    std::string bytes(maximum + 1, '\0');
    ssize_t count = ::read(fd.get(), bytes.data(), bytes.size());
    if (count != examined.st_size) throw Failure("file_changed");
    bytes.resize(static_cast<std::size_t>(count));
    return bytes;
}

void atomicJSON(const J& value, const std::string& target, bool durable) {
    std::size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash);
    privateStat(directory.empty() ? "/" : directory, true);
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0) {
        privateStat(target, false);
    } else if (errno != ENOENT) {
        throw Failure("state_unavailable");
    }

    // mkostemp replaces the six X in this string, which then names the file for the rename or the
    // unlink.
    std::string temporary = directory + "/" + std::string(publicationTemporaryPrefix) + "XXXXXX";
    int raw = faulted(PublicationFault::create) ? -1 : ::mkostemp(temporary.data(), O_CLOEXEC);
    if (raw < 0) throw Failure("state_create");
    Descriptor fd(raw);
    bool published = false;
    // Does not return: it removes the temporary file and throws.
    auto discard = [&](const char* code) {
        if (!published) ::unlink(temporary.c_str());
        throw Failure(code);
    };

    std::string text = value.text();
    ssize_t written = faulted(PublicationFault::write) ? -1 : ::write(fd.get(), text.data(), text.size());
    if (written < 0 || static_cast<std::size_t>(written) != text.size()) discard("state_write");
    // Synced before the rename, so that the target's name does not reach the disk ahead of its
    // contents.
    if (durable && (faulted(PublicationFault::sync) || ::fsync(fd.get()) != 0)) discard("state_write");
    // The file layer's hook sees the rename too, so that a test can end the process right here.
    if (faulted(PublicationFault::rename) || posix::injectedFault(posix::SystemCall::rename, target) != 0 ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
        discard("state_publish");
    }
    // From here on a failure still throws, but the new target stays in place.
    published = true;
    if (durable) {
        int rawDirectory = faulted(PublicationFault::directoryOpen)
                               ? -1
                               : ::open(directory.empty() ? "/" : directory.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (rawDirectory < 0) throw Failure("directory_open");
        Descriptor directoryFd(rawDirectory);
        if (faulted(PublicationFault::directoryFlush) || ::fsync(directoryFd.get()) != 0) {
            throw Failure("directory_flush");
        }
    }
}

bool hashName(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // Capitals are refused, so a hash has one spelling as a file name.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace sorvanti
