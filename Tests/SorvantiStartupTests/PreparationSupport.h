#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Failure.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiStartup/SchemaMigration.h"

namespace sorvanti::testing {

// Free space seams for the preparation modes.
inline const FreeSpaceProvider plentyOfSpace = [](const std::string&) {
    return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
};
inline FreeSpaceProvider fixedSpace(std::uint64_t bytes) {
    return [bytes](const std::string&) { return std::optional<std::uint64_t>(bytes); };
}

// Sets the preparation deadline and the clock it is read on for one scope, then puts back what
// was there (the process-wide values the preparation modes read).
class ScopedPreparationDeadline {
public:
    ScopedPreparationDeadline(double deadline, const Clock& clock)
        : deadline_(preparationDeadline), clock_(preparationClock) {
        preparationDeadline = deadline;
        preparationClock = &clock;
    }
    ~ScopedPreparationDeadline() {
        preparationDeadline = deadline_;
        preparationClock = clock_;
    }
    ScopedPreparationDeadline(const ScopedPreparationDeadline&) = delete;
    ScopedPreparationDeadline& operator=(const ScopedPreparationDeadline&) = delete;

private:
    double deadline_;
    const Clock* clock_;
};

// A stop request (as SIGTERM sets it) for one scope.
class ScopedStopRequest {
public:
    ScopedStopRequest() { stopRequested.store(1); }
    ~ScopedStopRequest() { stopRequested.store(0); }
    ScopedStopRequest(const ScopedStopRequest&) = delete;
    ScopedStopRequest& operator=(const ScopedStopRequest&) = delete;
};

// Makes atomicJSON fail at `fault` for one scope (as injectPublicationFault does).
class ScopedPublicationFault {
public:
    explicit ScopedPublicationFault(PublicationFault fault) { injectPublicationFault(fault); }
    ~ScopedPublicationFault() { injectPublicationFault(PublicationFault::none); }
    ScopedPublicationFault(const ScopedPublicationFault&) = delete;
    ScopedPublicationFault& operator=(const ScopedPublicationFault&) = delete;
};

// The names in a directory, hidden ones included, sorted.
inline std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// lstat of a path that must exist.
inline struct stat statOf(const std::string& path) {
    struct stat record {};
    EXPECT_EQ(::lstat(path.c_str(), &record), 0) << path;
    return record;
}

// The bytes of the archive files and the pointer in a vault: every file but the lock file and
// the migration's "schema*" files.
inline std::map<std::string, std::string> archiveFiles(const std::string& vault) {
    std::map<std::string, std::string> files;
    for (const std::string& name : namesIn(vault)) {
        if (name != "archive.lock" && !name.starts_with("schema")) files[name] = readTestFile(vault + "/" + name);
    }
    return files;
}

// The archive files and pointer that importing `replies` in order into an empty vault of `lane`
// must leave, written independently of the import by the vault fixture into `directory`.
inline std::map<std::string, std::string> expectedArchiveFiles(const std::string& directory, const Lane& lane,
                                                               const std::string& sourceKey,
                                                               const std::vector<J>& replies) {
    VaultFixture expected(directory, lane.binding, lane.identity);
    for (const J& reply : replies) expected.setCurrent(expected.add(reply, sourceKey).manifest);
    return archiveFiles(directory);
}

// The migration step of a preparation run for one lane: lane access with recovery, then the
// schema migration.
inline J migrateLane(const Lane& lane, const FreeSpaceProvider& space = plentyOfSpace) {
    return lane.owned(true, [&](Database& database) { return prepareSchema(lane, database, space); });
}

// The content digest and user version of a journal file, read through a fresh read-only
// connection.
inline J contentDigest(const std::string& path) { return Database(path, false, true).originalDigest(); }
inline std::int64_t userVersion(const std::string& path) {
    return Database(path, false, true).number("PRAGMA user_version");
}

}  // namespace sorvanti::testing
