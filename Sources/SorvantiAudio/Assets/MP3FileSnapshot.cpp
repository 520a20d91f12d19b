/*
 * Takes a file's identity and times from a single `lstat` result, the same one its acceptance
 * checks use.
 */
#include "SorvantiAudio/Assets/MP3FileSnapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiAudio/Assets/MP3AssetFailure.h"

namespace sorvanti {

MP3FileSnapshot MP3FileSnapshot::read(const std::string& path) {
    struct stat st {};
    // Mask 022 is the write bits of group and others: mode 0644 passes, 0664 is refused.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        throw MP3AssetFailure(MP3AssetFailure::Case::invalidFile);
    }
    MP3FileSnapshot snapshot;
    snapshot.device = static_cast<std::int32_t>(st.st_dev);
    snapshot.inode = st.st_ino;
    snapshot.size = st.st_size;
    snapshot.modifiedSeconds = st.st_mtim.tv_sec;
    snapshot.modifiedNanos = st.st_mtim.tv_nsec;
    snapshot.changedSeconds = st.st_ctim.tv_sec;
    snapshot.changedNanos = st.st_ctim.tv_nsec;
    return snapshot;
}

}  // namespace sorvanti
