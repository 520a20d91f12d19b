#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiDelivery/Installation/InstallationError.h"
#include "SorvantiDelivery/Installation/InstallationRecords.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Json.h"

// The hardened file operations of installation preparation: every file it reads, writes or
// compares goes through them. All are synchronous, keep no state and run on the caller's thread
// (one caller at a time: the preparation holds its leases). Refusals are InstallationError;
// the only errors passing through unchanged are the file layer's posix::PosixError of writing,
// syncing and closing a temporary file, reading an opened file and listing a directory, and
// JsonError of encoding.
namespace sorvanti::installation {

using Bytes = std::vector<std::uint8_t>;

// Longest accepted path, in UTF-8 bytes.
inline constexpr std::size_t pathLimit = 4096;
// Largest file a bundle or a service package may hold (an executable, above all). Sanitizer
// builds, whose programs are several times larger, raise it at configuration
// (SORVANTI_MAXIMUM_INSTALLED_FILE_BYTES) so that their tests prepare sites from those programs.
#ifndef SORVANTI_MAXIMUM_INSTALLED_FILE_BYTES
#define SORVANTI_MAXIMUM_INSTALLED_FILE_BYTES 33554432
#endif
inline constexpr std::int64_t installedFileLimit = SORVANTI_MAXIMUM_INSTALLED_FILE_BYTES;
// Largest existing file publish() compares with new content.
inline constexpr std::int64_t comparisonLimit = installedFileLimit;
// Where the per-user lease files live: the same files the launcher and the player lock.
inline constexpr const char* leaseDirectory = "/tmp";
// The service-management script: its one name in the bundle's "Scripts/" and in a package.
inline constexpr const char* serviceScriptName = "sorvanti-service.sh";

// One file a service package copies from the release bundle; each is executable (0700).
struct PackageInput {
    std::string_view packageName;
    std::string_view bundlePath;
};
inline constexpr std::array<PackageInput, 3> inputs{{
    {"SorvantiStartup", "bin/SorvantiStartup"},
    {"SorvantiPlayer", "bin/SorvantiPlayer"},
    {serviceScriptName, "Scripts/sorvanti-service.sh"},
}};
// Whether `name` is the package name of one of `inputs`.
bool isInputName(std::string_view name) noexcept;

// An exclusive advisory lock on "<directory>/sorvanti-<name>-<real uid>.lock", held while the
// object lives; destroying it closes the descriptor, which drops the lock. Never waits and is
// never handed to another process. Not copyable; one owner thread.
class Lease final {
public:
    // Opens the lock file (created 0600 when absent, no link followed), requires a descriptor
    // above 2 and a private regular file of the real user with one link that is the file opened,
    // then locks it. unsafePath for a descriptor below 3 (a failed open included), a lock file
    // failing statFile(privateOnly) or not being the opened file; ownerBusy when another open
    // file description (in this process or another) holds the lock. The descriptor is closed on
    // every failure. `directory` exists for tests; production uses leaseDirectory.
    explicit Lease(std::string_view name, std::string_view directory = leaseDirectory);
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The lock file of the lease `name`.
    static std::string path(std::string_view name, std::string_view directory = leaseDirectory);

    int fd() const noexcept { return fd_.get(); }

private:
    posix::FileDescriptor fd_;
};

// Returns `path` unchanged when it is canonical: absolute, at most 4096 UTF-8 bytes, valid
// UTF-8 without control characters (below U+0020 or U+007F), no empty, "." or ".." component
// (so neither the root alone, a doubled nor a trailing slash), and free of symbolic links. A
// path that does not exist yet is canonical when its deepest existing ancestor is and that
// ancestor is not the root. unsafePath otherwise.
std::string canonical(const std::string& path);

// Whether anything (a symbolic link included) is at `path`. unsafePath when lstat fails other
// than with ENOENT. Makes no canonical check.
bool present(const std::string& path);

// The lstat record of a trusted regular file: canonical path, owned by the real user, one link,
// no group or other permission bit with `privateOnly`, otherwise no group or other write bit.
// unsafePath otherwise.
posix::FileStatus statFile(const std::string& path, bool privateOnly);

// The lstat record of a private directory (canonical, owned by the real user, no group or other
// permission bit). With `create`, a missing directory is made first (mode 0700) under a parent
// that is canonical, owned by the user and not writable by group or others, and the parent is
// synced. unsafePath for a failed check or mkdir; writeFailed when the parent cannot be synced.
// An existing directory with wider permissions is refused, never repaired.
posix::FileStatus directory(const std::string& path, bool create);

// The whole content of a file that passes statFile(privateOnly), read through a descriptor
// proven to be the inspected file. fileBudget when it is larger than `maximum`; unsafePath when
// the open fails; changedInput when the opened file is another or the byte count differs from
// the inspected size. A read error passes through.
Bytes read(const std::string& path, std::int64_t maximum, bool privateOnly);

// What read() would give, as a digest and a size: the same checks and errors, but the file is
// hashed in pieces as it is read instead of being kept whole. A read error passes through as
// FileDigestError(read).
FileIdentity fileIdentity(const std::string& path, std::int64_t maximum, bool privateOnly);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string digest(std::span<const std::uint8_t> bytes);

// Compact JSON bytes of `value`: keys sorted, "/" not escaped, no trailing newline. JsonError
// passes through.
Bytes json(const JsonValue& value);

// Write-once publication of `bytes` at `target` with mode 0700 (`executable`) or 0600. An
// existing target with exactly these bytes and this mode counts as success and is left alone;
// other bytes or another mode is changedInput; the errors of read() and statFile() of the
// existing target pass through. Otherwise a ".prepare-<UUID>" temporary beside the target is
// written, synced and moved into place with moveExclusively(), then the directory is synced.
// writeFailed when the temporary cannot be created, the move or the sync fails; write and sync
// errors of the temporary pass through. No temporary file is left behind, and no existing
// file is ever replaced.
void publish(std::span<const std::uint8_t> bytes, const std::string& target, bool executable);

// Moves `from` to `to` only while nothing is at `to`: renameat2 with RENAME_NOREPLACE. Where the
// file system refuses that flag (EINVAL, ENOSYS), a regular file is linked to `to` (link fails
// on an existing `to`) and its old name unlinked; a directory is never moved without the flag.
// writeFailed when the move does not happen (or the old name of a linked file stays).
void moveExclusively(const std::string& from, const std::string& to);

// fsync of a directory, opened read-only without following a link. writeFailed when the open
// or the fsync fails.
void flush(const std::string& directory);

// Removes the temporaries that an interrupted publication (or save) left in `directory`, and
// nothing else, then syncs it when something was removed; the caller holds the leases that
// guard the directory, and calls this before it checks the directory's entries. writeFailed
// when the sync fails; listing and removal errors pass through.
void removeLeftoverTemporaries(const std::string& directory);

}  // namespace sorvanti::installation
