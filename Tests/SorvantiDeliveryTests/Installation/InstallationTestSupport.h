#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures/ErrorOutcome.h"
#include "SorvantiDelivery/Installation/InstallationFiles.h"

namespace sorvanti::testing {

// What outcomeOf() gives for success and for each installation error.
namespace outcomes {
inline const std::string ok = "ok";
inline const std::string unsafePath = "InstallationError.unsafePath";
inline const std::string changedInput = "InstallationError.changedInput";
inline const std::string ownerBusy = "InstallationError.ownerBusy";
inline const std::string invalidBundle = "InstallationError.invalidBundle";
inline const std::string incompletePreparation = "InstallationError.incompletePreparation";
inline const std::string fileBudget = "InstallationError.fileBudget";
inline const std::string writeFailed = "InstallationError.writeFailed";
}  // namespace outcomes

// A user ID that owns nothing here, for owner checks (applied with chown, so root only).
inline constexpr uid_t foreignUser = 54321;

inline bool canChangeOwners() { return ::geteuid() == 0; }

inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat record {};
    EXPECT_EQ(::lstat(path.c_str(), &record), 0) << path;
    return record.st_mode & 07777;
}

inline installation::Bytes bytesOf(const std::string& text) {
    return installation::Bytes(text.begin(), text.end());
}

// Entry names of a directory, sorted, hidden ones included.
inline std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sorvanti::testing
