#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Fixtures/SystemCallFaultInjector.h"
#include "PlayerTestSupport.h"
#include "SorvantiPlayer/PlayerInstanceLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::codeOf;

// Each test sees the variable as it sets it, and the process's own value comes back after.
class PlayerInstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv(startupLockVariable)) saved_ = value;
        ::unsetenv(startupLockVariable);
    }
    void TearDown() override {
        if (saved_) ::setenv(startupLockVariable, saved_->c_str(), 1);
    }

    static bool variablePresent() { return std::getenv(startupLockVariable) != nullptr; }

    // A descriptor of `path` (at least 3, inheritable) holding the lock, as the launcher hands it.
    static int launcherDescriptor(const fs::path& path) {
        const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(descriptor, 3);
        EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
        return descriptor;
    }

    testing::PlayerSite site;
    std::optional<std::string> saved_;
};

TEST_F(PlayerInstanceLockTest, OwnLockIsPrivateExclusiveAndFreedWithTheObject) {
    {
        PlayerInstanceLock first(site.lockPath);
        struct stat status {};
        ASSERT_EQ(::lstat(site.lockPath.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777U, 0600u);
        EXPECT_NE(::fcntl(first.fd(), F_GETFD) & FD_CLOEXEC, 0);
        // flock belongs to the open file: a second open in this very process is refused too.
        EXPECT_EQ(codeOf([&] { PlayerInstanceLock second(site.lockPath); }), "player_already_running_or_unsafe_lock");
    }
    EXPECT_EQ(codeOf([&] { PlayerInstanceLock again(site.lockPath); }), "ok");
    EXPECT_FALSE(variablePresent());
    EXPECT_EQ(PlayerInstanceLock::defaultPath(), "/tmp/sorvanti-player-" + std::to_string(::getuid()) + ".lock");
}

TEST_F(PlayerInstanceLockTest, AdoptsTheLaunchersDescriptorAndRemovesTheVariable) {
    const int inherited = launcherDescriptor(site.lockPath);
    ::setenv(startupLockVariable, std::to_string(inherited).c_str(), 1);
    {
        PlayerInstanceLock lock(site.lockPath);
        EXPECT_EQ(lock.fd(), inherited);
        EXPECT_FALSE(variablePresent());
        EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(codeOf([&] { PlayerInstanceLock other(site.lockPath); }), "player_already_running_or_unsafe_lock");
    }
    // The adopted descriptor was the lock object's to close.
    EXPECT_EQ(::fcntl(inherited, F_GETFD), -1);
    EXPECT_EQ(codeOf([&] { PlayerInstanceLock again(site.lockPath); }), "ok");
}

TEST_F(PlayerInstanceLockTest, VariableThatIsNotALockDescriptorIsRefusedAndStillRemoved) {
    const int lockDescriptor = launcherDescriptor(site.lockPath);
    const int otherFile = ::open((site.base / "other").c_str(), O_RDWR | O_CREAT, 0600);
    const std::string values[] = {
        "2", "-3", "+3", " 3", "3 ", "3a", "", "0x3", "2147483648", "99999999999999999999",
        std::to_string(otherFile),  // another inode
        "1000",                     // not open
    };
    for (const std::string& value : values) {
        ::setenv(startupLockVariable, value.c_str(), 1);
        EXPECT_EQ(codeOf([&] { PlayerInstanceLock lock(site.lockPath); }), "invalid_startup_lock") << "'" << value << "'";
        EXPECT_FALSE(variablePresent()) << value;
    }
    // Refusal leaves the inherited descriptor open and the lock in place.
    EXPECT_NE(::fcntl(otherFile, F_GETFD), -1);
    const int probe = ::open(site.lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), -1);
    ::close(probe);

    // Leading zeros are still plain digits of the same number.
    ::setenv(startupLockVariable, ("00" + std::to_string(lockDescriptor)).c_str(), 1);
    EXPECT_EQ(codeOf([&] { PlayerInstanceLock lock(site.lockPath); }), "ok");
    ::close(otherFile);
}

// A free inherited number is the one the player's own open of the lock file would receive
// (3 in a process started with only the standard streams): it is refused before anything is
// opened, and a file the number is given to later is neither adopted nor closed.
TEST_F(PlayerInstanceLockTest, AFreeInheritedNumberIsRefusedBeforeTheLockFileIsOpened) {
    testing::writeTestFile(site.lockPath, "");
    const int free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(free, 3);
    ::close(free);
    ::setenv(startupLockVariable, std::to_string(free).c_str(), 1);
    {
        testing::SystemCallFaultInjector opens(posix::SystemCall::open, 0, 0, 0, site.lockPath.filename().string());
        EXPECT_EQ(codeOf([&] { PlayerInstanceLock lock(site.lockPath); }), "invalid_startup_lock");
        EXPECT_EQ(opens.matches(), 0);
    }
    EXPECT_EQ(::fcntl(free, F_GETFD), -1);

    const int unrelated = ::open((site.base / "unrelated").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(unrelated, free);
    const posix::FileStatus before = posix::fstatDescriptor(unrelated);
    ::setenv(startupLockVariable, std::to_string(free).c_str(), 1);
    EXPECT_EQ(codeOf([&] { PlayerInstanceLock lock(site.lockPath); }), "invalid_startup_lock");
    ASSERT_NE(::fcntl(unrelated, F_GETFD), -1);
    EXPECT_TRUE(posix::fstatDescriptor(unrelated).isSameFile(before));
    ::close(unrelated);
}

TEST_F(PlayerInstanceLockTest, UnsafeOrUnopenableLockFiles) {
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string expected;
    };
    const fs::path lock = site.lockPath;
    const Case cases[] = {
        {"mode 0644", [&] { testing::writeTestFile(lock, "", 0644); }, "player_already_running_or_unsafe_lock"},
        {"a second link",
         [&] {
             testing::writeTestFile(lock, "");
             fs::create_hard_link(lock, site.base / "second");
         },
         "player_already_running_or_unsafe_lock"},
        // Opened for reading and writing, a FIFO does not block.
        {"a FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }, "player_already_running_or_unsafe_lock"},
        {"a directory", [&] { fs::create_directory(lock); }, "instance_lock_unavailable"},
        {"a link to a private file",
         [&] {
             testing::writeTestFile(site.base / "target", "");
             fs::create_symlink(site.base / "target", lock);
         },
         "instance_lock_unavailable"},
    };
    for (const Case& c : cases) {
        fs::remove(lock);
        fs::remove(site.base / "second");
        c.make();
        EXPECT_EQ(codeOf([&] { PlayerInstanceLock taken(lock); }), c.expected) << c.name;
    }
    fs::remove(lock);
    {
        testing::SystemCallFaultInjector denied(posix::SystemCall::open, EACCES, 0, 1, "player.lock");
        EXPECT_EQ(codeOf([&] { PlayerInstanceLock taken(lock); }), "instance_lock_unavailable");
    }
    if (::geteuid() == 0) {
        testing::writeTestFile(lock, "");
        ASSERT_EQ(::chown(lock.c_str(), 12345, 12345), 0);
        EXPECT_EQ(codeOf([&] { PlayerInstanceLock taken(lock); }), "player_already_running_or_unsafe_lock");
    }
}

}  // namespace
}  // namespace sorvanti
