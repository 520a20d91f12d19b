// Writers killed with SIGKILL at random points of registration, activation and rollback. After
// each kill, as an operator would, the leftover staging entries are removed; then the store must
// open, every published release must verify and the selection must name verified releases.
// SORVANTI_CRASH_TRIALS sets the number of kills (default 32); SORVANTI_CRASH_SEED repeats a run.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "Fixtures/CrashTrials.h"
#include <sys/wait.h>
#include <unistd.h>

#include "ReleaseStoreTestSupport.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseFixture;

// A fresh store every so many trials keeps the verification after each kill short.
constexpr int trialsPerStore = 8;

// What a writer does in one trial: publish a new release, make it current, roll back.
void writerWork(const ReleaseFixture& fixture, const fs::path& directory, int trial) {
    HotelReleaseStore store(directory, ReleaseFixture::hotelID, ReleaseFixture::roomyLimits());
    const auto registered = store.registerRelease(
        fixture.definition({trial % 3, (trial + 1) % 3}, "trial-" + std::to_string(trial)), fixture.assetStore());
    const HotelReleaseSelection next = store.activate(registered.releaseID, store.selection());
    (void)store.rollback(next);
}

// Runs the writer in a child that kills itself just before its `killAt`-th call of the file
// layer (never, for 0). Returns the number of calls it made when it was not killed.
std::uint64_t runWriter(const ReleaseFixture& fixture, const fs::path& directory, int trial, std::uint64_t killAt,
                        bool* killed) {
    int report[2];
    if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(report[0]);
        auto calls = std::make_shared<std::uint64_t>(0);
        posix::setSystemCallHook([calls, killAt](posix::SystemCall, std::string_view) {
            if (++*calls == killAt) ::kill(::getpid(), SIGKILL);
            return 0;
        });
        int status = 0;
        try {
            writerWork(fixture, directory, trial);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "writer failed: %s\n", error.what());
            status = 3;
        }
        const std::uint64_t made = *calls;
        (void)!::write(report[1], &made, sizeof made);
        ::_exit(status);
    }
    ::close(report[1]);
    std::uint64_t made = 0;
    const ssize_t got = ::read(report[0], &made, sizeof made);
    ::close(report[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
    *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!*killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == sizeof made)) {
        throw std::runtime_error("writer of trial " + std::to_string(trial) + " failed without being killed");
    }
    return made;
}

// What must hold after any crash once the operator has emptied "staging/".
void checkRecovered(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory / "staging")) fs::remove_all(entry.path());
    HotelReleaseStore store(directory, ReleaseFixture::hotelID, ReleaseFixture::roomyLimits());
    for (const auto& entry : fs::directory_iterator(directory / "releases")) {
        const std::string name = entry.path().filename();
        EXPECT_NO_THROW((void)store.load(name)) << "published release " << name;
    }
    const std::optional<HotelReleaseSelection> live = store.selection();
    ASSERT_TRUE(live.has_value());
    EXPECT_NO_THROW((void)store.load(live->currentReleaseID));
    if (live->previousReleaseID) {
        EXPECT_NO_THROW((void)store.load(*live->previousReleaseID));
    }
}

void startStore(const ReleaseFixture& fixture, const fs::path& directory) {
    HotelReleaseStore store(directory, ReleaseFixture::hotelID, ReleaseFixture::roomyLimits());
    const auto base = store.registerRelease(fixture.definition({0}, "base"), fixture.assetStore());
    (void)store.activate(base.releaseID, std::nullopt);
}

TEST(HotelReleaseCrash, KilledWritersLeaveAStoreThatOpensAndVerifies) {
    testing::CrashTrials crash(32);
    const int trials = crash.trials;
    SCOPED_TRACE(crash.seedTrace());
    const ReleaseFixture fixture;

    // One writer that is not killed tells how many calls a whole trial makes.
    const fs::path calibration = fixture.directory() / "calibration";
    startStore(fixture, calibration);
    bool killed = false;
    const std::uint64_t calls = runWriter(fixture, calibration, 1000000, 0, &killed);
    ASSERT_GT(calls, 50u);
    checkRecovered(calibration);

    int kills = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const fs::path directory = fixture.directory() / ("store-" + std::to_string(trial / trialsPerStore));
        if (trial % trialsPerStore == 0) startStore(fixture, directory);
        const std::uint64_t killAt = crash.pick(calls);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed before call " + std::to_string(killAt));
        ASSERT_NO_THROW((void)runWriter(fixture, directory, trial, killAt, &killed));
        kills += killed ? 1 : 0;
        checkRecovered(directory);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(kills, trials / 2) << "most writers must die before they finish";
}

}  // namespace
}  // namespace sorvanti
