#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti::testing {

using fixtures::ReleaseFixture;

inline std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Every path under `root` with its size (directories -1) and inode: two snapshots are equal
// exactly when nothing was created, removed, replaced or resized.
inline std::map<std::string, std::pair<std::int64_t, std::uint64_t>> treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::pair<std::int64_t, std::uint64_t>> tree;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct ::stat raw {};
        ::lstat(entry.path().c_str(), &raw);
        const bool directory = S_ISDIR(raw.st_mode);
        tree[std::filesystem::relative(entry.path(), root).string()] = {
            directory ? -1 : static_cast<std::int64_t>(raw.st_size), static_cast<std::uint64_t>(raw.st_ino)};
    }
    return tree;
}

inline std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Fails the first fsync that follows a rename onto a path ending in `suffix`: the moment after a
// publishing rename took effect, before it is durable.
class FsyncFailureAfterRename {
public:
    explicit FsyncFailureAfterRename(std::string suffix)
        : armed_(std::make_shared<bool>(false)),
          hook_([armed = armed_, suffix = std::move(suffix)](posix::SystemCall call, std::string_view path) {
              if (call == posix::SystemCall::rename && path.ends_with(suffix)) *armed = true;
              if (call == posix::SystemCall::fsync && *armed) {
                  *armed = false;
                  return EIO;
              }
              return 0;
          }) {}

private:
    std::shared_ptr<bool> armed_;
    ScopedSystemCallHook hook_;
};

// A store over a fresh fixture, with one release per revision registered on demand.
struct StoreWithFixture {
    ReleaseFixture fixture;
    std::unique_ptr<HotelReleaseStore> store;

    explicit StoreWithFixture(const HotelReleaseLimits& limits = ReleaseFixture::roomyLimits())
        : store(std::make_unique<HotelReleaseStore>(fixture.storeDirectory(), ReleaseFixture::hotelID, limits)) {}

    std::filesystem::path root() const { return fixture.storeDirectory(); }
    std::filesystem::path releaseDirectory(const std::string& id) const { return root() / "releases" / id; }
    std::string publish(const std::vector<int>& assets, const std::string& revision = "r1") {
        return store->registerRelease(fixture.definition(assets, revision), fixture.assetStore()).releaseID;
    }
    void reopen(HotelReleaseLimits limits = ReleaseFixture::roomyLimits()) {
        store.reset();
        store = std::make_unique<HotelReleaseStore>(root(), ReleaseFixture::hotelID, limits);
    }
};

}  // namespace sorvanti::testing
