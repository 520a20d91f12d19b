#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/FileSystem.h"

// The helpers through which every delivery component touches the device's private files. They
// are synchronous, keep no state and may be called from any thread; only privateLock() takes a
// lock, and hands it to its caller. Failures are
// SyncError cases as stated per helper; "platform error" means the file layer's
// posix::PosixError, passed through unchanged.
namespace sorvanti::delivery {

using Bytes = std::vector<std::uint8_t>;

// Prefix of save()'s temporary file, followed by a new upper-case UUID.
inline constexpr const char* temporaryPrefix = ".write-";
// Bounds of usage(): entries of one tree and bytes of its regular files.
inline constexpr std::int64_t usageEntryLimit = 50'000;
inline constexpr std::int64_t usageByteLimit = 8'589'934'592;
// Free space space() keeps in reserve beyond every request.
inline constexpr std::int64_t spaceReserve = 1'073'741'824;

// lstat of the path itself (type, permission bits, owner, links, size). invalidInput when
// lstat fails (a missing path included) or the path is a symbolic link. Nothing else is
// checked: callers check type, owner, mode and link count themselves.
posix::FileStatus info(const std::filesystem::path& path);

// The whole content of a regular file of 0...maximum bytes, opened without following a link.
// invalidInput: info() failures, not a regular file, larger than `maximum` (before anything is
// read), open fails. integrity: the bytes read differ from the size lstat saw. A read error is
// a platform error. `maximum` must be below the largest 64-bit value.
Bytes read(const std::filesystem::path& path, std::int64_t maximum);

// Atomic, durable replacement of `path` by a new 0600 file holding `bytes`: a temporary
// ".write-<UUID>" beside it is written, synced and renamed over the target, then the directory
// is synced. The directory must exist. invalidInput: the existing target is a symbolic link.
// invalidState: the existing target is not a regular file, the temporary file cannot be
// created, the rename fails, the directory sync fails. Write or sync failures are platform
// errors. The temporary file never stays behind (unless removing it fails).
void save(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& path);

// Creates the directory (last component only, mode 0700) when nothing is there, then requires
// a directory, not a link, owned by the real user, without group or other permission bits.
// Everything failing is invalidInput; an existing directory is never repaired.
void directory(const std::filesystem::path& path);

// Total size of the regular files below `path` (the directory itself not counted as an entry).
// invalidState: the directory cannot be opened, an entry is neither a regular file nor a
// directory. invalidInput: an entry's lstat fails or it is a symbolic link. capacity: more
// than 50,000 entries, or more than 8 GiB in regular files.
std::int64_t usage(const std::filesystem::path& path);

// Succeeds when the volume holding `path` has at least bytes + 1 GiB free. capacity: less free,
// or the free size unknown. statvfs failure is a platform error. `bytes` must not overflow
// when the reserve is added (capacity if it would).
void space(const std::filesystem::path& path, std::int64_t bytes);

// fsync of a directory (opened without following a link). invalidState when open or fsync
// fails.
void flush(const std::filesystem::path& path);

// Opens (creating it 0600 when missing, unless `create` is false; never through a symbolic
// link) and locks the lock file at `path` without waiting, then requires a regular file of the
// real user without group or other permission bits, with exactly one link when `oneLink` is set.
// None when another holder has the lock. invalidState: the file cannot be opened (a missing one
// without `create` included), locked for another reason, examined, or is not private (the lock
// is released again then).
std::optional<FileLock> privateLock(const std::filesystem::path& path, bool oneLink, bool create = true);

// Whether anything is at `path`, following a symbolic link (a dangling link is nothing). The
// existence test of the delivery components: what they then use passes the helpers above,
// which refuse links. Never throws.
bool exists(const std::filesystem::path& path);

// The exclusive lock guarding one delivery directory: opens `path` (created 0600 when missing,
// a symbolic link refused) and takes flock(LOCK_EX | LOCK_NB) on it. invalidState when it
// cannot be opened or another holder (in this process or another) has it; never waits.
FileLock lockExclusively(const std::filesystem::path& path);

// Prefix of the temporary file of an installation file's write-once publication.
inline constexpr const char* preparationTemporaryPrefix = ".prepare-";

// True for a name the project's own writers give a temporary file beside its target: save()'s
// ".write-" or the installation publication's ".prepare-", followed by an upper-case UUID, or
// the launcher's ".startup-" followed by the six letters and digits mkstemp chose (it writes
// the service state and its maintenance report into a service directory that way).
bool isSaveTemporary(std::string_view name);
// Removes the temporaries (regular files named as isSaveTemporary says) that an interrupted
// process left in `directory`, and nothing else, so that a directory whose entries are checked
// stays usable after a crash and no leftover accumulates;
// the caller holds the directory's lock. Listing and removal failures are platform errors;
// invalidState when the directory cannot be synced afterwards.
void removeSaveTemporaries(const std::filesystem::path& directory);

// Tests only: replaces space()'s file system query; the probe returns the free bytes, or none
// when unknown. An empty probe restores statvfs. Returns the probe replaced. Thread-safe.
using FreeSpaceProbe = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;
FreeSpaceProbe setFreeSpaceProbe(FreeSpaceProbe probe);

}  // namespace sorvanti::delivery
