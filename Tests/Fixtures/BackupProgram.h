#pragma once

// The manual's backups and restores are the program scripts/backup: what its tests share to put it
// on a PATH, plain or watched, and to take turns with the other runs of this user.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Fixtures/ProcessRun.h"

namespace sorvanti::testing {

// The repository's program, which a bundle carries as "bin/backup".
std::filesystem::path backupProgram();

// The lock the program holds while it runs: ".sorvanti-backup.lock" in the home directory the
// password database gives this user.
std::filesystem::path backupLock();

// The program holds a lock of its user while it runs and refuses to run beside another, so the
// tests' runs of it take turns across suites and processes: each holds the turn (a blocking lock
// on a test-only file) while it lives. Not copyable; one owner thread.
class BackupTurn {
public:
    BackupTurn();
    ~BackupTurn();
    BackupTurn(const BackupTurn&) = delete;
    BackupTurn& operator=(const BackupTurn&) = delete;

private:
    int fd_;
};

// What a watched run of the program does differently.
struct BackupWatch {
    // The second the run takes for its time (as "20261218-142305"); its clock's when empty.
    std::string stamp{};
    // Just before its `at`-th change below the watched root (a file opened for writing, a write,
    // a rename, a new directory, a removal, a change of mode or time), the run is killed with
    // SIGKILL, or, when `fail`, that change fails with EIO; never for 0.
    std::uint64_t at = 0;
    bool fail = false;
    // When given, the changes are counted from the run's first such change on, which is not
    // counted itself ("backup.exchange": `at` 1 is the first change after a swap).
    std::string after{};
    // A change of this path (its rename, say, or its opening for writing) fails with the error
    // `failingError`; none when empty.
    std::filesystem::path failing{};
    int failingError = EIO;
    // The run's file system swaps no two names in one step: each swap fails with EINVAL.
    bool noExchange = false;
    // The home directory the password database gives the run's user; the real one when empty.
    std::filesystem::path home{};
};

// A directory of programs, `directory`, that holds "backup": the repository's program, or a
// watched run of it (see BackupWatch) that counts the changes it makes below `root`.
class BackupOnPath {
public:
    BackupOnPath(const std::filesystem::path& directory, const std::filesystem::path& root);

    // Shell text to put before a block: from then on the block's "backup" is this directory's.
    std::string prefix() const;
    // From now on "backup" here is the program watched, until unwatch().
    void watch(const BackupWatch& watch) const;
    void unwatch() const;
    // The changes the last watched run made, once it ended on its own.
    std::uint64_t changes() const;

    std::filesystem::path directory;
    std::filesystem::path root;
};

// Whether the program was killed with SIGKILL: the block's shell then reports 128 + 9, or ends
// by the same signal where it ran the program in its own place.
bool killed(const ProcessOutput& output);

}  // namespace sorvanti::testing
