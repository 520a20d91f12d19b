/*
 * Decodes a prepared asset once more and writes its stereo and mono samples to two new files while
 * hashing them. The directory and the free space are checked before a file is created. Blocks then
 * pass from the source through the digest to both files, and the final hashes must equal those of
 * the inspection. Only after both files are synced is the export marked complete; leaving earlier
 * by an exception deletes what was created.
 */
#include "SorvantiAudio/Assets/PlaybackMP3MeasurementExport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>
#include <vector>

#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {
namespace {

[[noreturn]] void systemFailure(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void requirePrivateEmptyDirectory(const std::string& directory) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory fails the directory test.
    // The mode test refuses a directory that gives group or others some permission, such as 0750.
    if (directory.empty() || ::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        throw MP3AssetFailure(MP3AssetFailure::Case::invalidFile);
    }
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) systemFailure("opendir");
    bool empty = true;
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    // Saved at once because closedir may change errno.
    const int listError = errno;
    ::closedir(listing);
    if (empty && listError != 0) {
        errno = listError;
        systemFailure("readdir");
    }
    if (!empty) throw MP3AssetFailure(MP3AssetFailure::Case::invalidFile);
}

// The files one export creates: closed on every way out, removed unless the export completed.
class ExportFiles {
public:
    // Runs during unwinding too, so a failed write or a digest mismatch leaves no partial file.
    ~ExportFiles() {
        for (int fd : fds_) ::close(fd);
        if (!complete_) {
            for (const std::string& path : created_) ::unlink(path.c_str());
        }
    }

    int create(const std::string& path) {
        // O_EXCL makes creation fail if the name already exists, so the cleanup never deletes a
        // file that this export did not make.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw MP3AssetFailure(MP3AssetFailure::Case::invalidFile);
        created_.push_back(path);
        fds_.push_back(fd);
        return fd;
    }

    void markComplete() { complete_ = true; }

private:
    std::vector<std::string> created_;
    std::vector<int> fds_;
    bool complete_ = false;
};

void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round
        // starts at offset 4096.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            systemFailure("write");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::int64_t PlaybackMP3MeasurementExport::requiredFreeBytes(std::int64_t frames) {
    // Twelve bytes are two stereo floats plus one mono float. For 48000 frames that is 576000
    // bytes before the reserve. A negative count is taken as 0, and an overflow asks for the
    // largest possible amount.
    auto bytes = checked::multiply<std::int64_t>(std::max<std::int64_t>(frames, 0), 12);
    auto total = bytes ? checked::add<std::int64_t>(*bytes, freeSpaceReserve) : std::nullopt;
    return total.value_or(std::numeric_limits<std::int64_t>::max());
}

void PlaybackMP3MeasurementExport::write(const PreparedPlaybackMP3Asset& asset, const std::string& directory) {
    requirePrivateEmptyDirectory(directory);
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) systemFailure("statvfs");
    const auto available = checked::multiply<std::int64_t>(static_cast<std::int64_t>(fs.f_bavail),
                                                           static_cast<std::int64_t>(fs.f_frsize));
    const std::int64_t frames = asset.inspection().frames;
    // If the product of free blocks and block size overflows, the space is beyond what 64 bits can
    // count and the comparison is skipped.
    if (available && *available < requiredFreeBytes(frames)) throw MP3AssetFailure(MP3AssetFailure::Case::invalidLimits);

    ExportFiles files;
    const int stereo = files.create(directory + "/" + stereoFileName);
    const int mono = files.create(directory + "/" + monoFileName);

    auto source = asset.makeSource();
    PlaybackPCMDigest digest(true);
    const std::int64_t count = source->frameCount();
    for (std::int64_t start = 0; start < count; start += PlaybackPCMDigest::blockFrames) {
        // The last block is shortened to the frames left.
        digest.addBlock(*source, start, std::min(PlaybackPCMDigest::blockFrames, count - start));
        writeAll(stereo, digest.stereoBytes());
        writeAll(mono, digest.monoBytes());
    }
    digest.finish();
    // The returned source is dropped; the call matters only for what it may throw before the
    // digests are compared.
    asset.makeSource();
    if (digest.stereoSHA256() != asset.inspection().decodedStereoSHA256 ||
        digest.monoSHA256() != asset.inspection().decodedMonoSHA256) {
        throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);
    }
    // Syncing precedes markComplete, so a sync failure still removes both files.
    if (::fsync(stereo) != 0) systemFailure("fsync");
    if (::fsync(mono) != 0) systemFailure("fsync");
    files.markComplete();
}

}  // namespace sorvanti
