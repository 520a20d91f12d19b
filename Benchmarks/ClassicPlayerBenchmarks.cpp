// A muted run of the real SorvantiPlayer program (classic runtime) for 60 s on the paced
// simulated speaker: the CPU share of one core and the peak resident size of the process, next
// to the mixer's own cost for the same 60 s of audio of the same release, rendered here.
// Goal: under 2% of one core and under 64 MiB. Pass the player with --player=<path> (default:
// the SorvantiPlayer built beside this program) and the length with --seconds=N.
// Also reported: the CPU share of a bare thread that only sleeps 0.005 s between passes, as the
// player's loop must while output is available (200 wake-ups a second). On a busy virtual
// machine a wake-up alone can cost 100 us, which puts a floor under the player's share.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchmarkSupport.h"
#include "Fixtures/DownloadInboxFixtures.h"
#include "Fixtures/ReleaseFixtures.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"

extern char** environ;

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

std::string playerProgram;
std::int64_t runSeconds = 60;

struct ChildUsage {
    int status = 0;
    double cpuSeconds = 0;
    double peakMiB = 0;
};

// Runs the program to its end and returns what the kernel accounted to it.
ChildUsage runChild(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    return {.status = status,
            .cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6,
            .peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void BM_ClassicPlayerMutedRun(benchmark::State& state) {
    fixtures::ReleaseFixture releases(3, 48000 * 20);
    const fs::path base = fs::canonical(releases.directory());
    fixtures::DownloadInboxFixture inbox(releases, base / "inbox");
    inbox.install(inbox.definition({0, 1, 2}), 1);
    const PlayerConfiguration configuration{.schemaVersion = 1,
                                            .hotelID = fixtures::ReleaseFixture::hotelID,
                                            .deviceID = fixtures::DownloadInboxFixture::deviceID,
                                            .serverURL = fixtures::DownloadInboxFixture::serverURL,
                                            .root = (base / "runtime").string(),
                                            .inbox = (base / "inbox").string(),
                                            .credentialPath = std::nullopt,
                                            .outputPolicy = std::nullopt};
    const fs::path config = base / "config.json";
    savePrivate(configuration, config);
    ::setenv("SORVANTI_SIMULATED_AUDIO", "", 1);  // the simulation's one built-in speaker
    ::unsetenv("SORVANTI_STARTUP_LOCK_FD");

    for (auto _ : state) {
        const double wall = bench::secondsOf([&] {
            const ChildUsage usage = runChild(
                {playerProgram, "--config", config.string(), "--muted", "--run-seconds", std::to_string(runSeconds)});
            if (!WIFEXITED(usage.status) || WEXITSTATUS(usage.status) != 0) {
                state.SkipWithError("the player did not end cleanly");
                return;
            }
            state.counters["cpu_share_percent"] = 100.0 * usage.cpuSeconds / static_cast<double>(runSeconds);
            state.counters["peak_rss_MiB"] = usage.peakMiB;
        });
        state.counters["wall_s"] = wall;

        // The mixer alone for the same audio: the release the run played, rendered here.
        HotelReleaseStore store(base / "runtime/player", fixtures::ReleaseFixture::hotelID,
                                HotelReleaseLimits::standard());
        const std::optional<HotelReleaseSelection> selection = store.selection();
        if (!selection) {
            state.SkipWithError("no selection after the run");
            return;
        }
        const SelectedHotelRelease prepared =
            store.prepareSelected(*selection, HotelReleasePreparationLimits(2 << 20));
        const std::unique_ptr<PCMPlaybackMixer> mixer = prepared.release.program().makeMixer(1'700'000'000.0);
        const double begin = bench::threadCPUSeconds();
        for (std::int64_t frame = 0; frame < runSeconds * 48000; frame += 4096) {
            benchmark::DoNotOptimize(mixer->render(std::min<std::int64_t>(4096, runSeconds * 48000 - frame)));
        }
        state.counters["mixer_cpu_share_percent"] =
            100.0 * (bench::threadCPUSeconds() - begin) / static_cast<double>(runSeconds);

        // The wake-up floor: 10 s of nothing but the loop's sleeps.
        state.counters["pass_sleep_floor_cpu_share_percent"] = bench::sleepFloorPercent(2000, 0.005);
        fs::remove_all(base / "runtime");
    }
}
BENCHMARK(BM_ClassicPlayerMutedRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::runSeconds = sorvanti::bench::takeNumberOption(arguments, "--seconds=", 60);
    sorvanti::playerProgram = (std::filesystem::path(argv[0]).parent_path().parent_path() / "SorvantiPlayer").string();
    for (auto it = arguments.begin(); it != arguments.end();) {
        const std::string text = *it;
        if (text.rfind("--player=", 0) == 0) {
            sorvanti::playerProgram = text.substr(9);
            it = arguments.erase(it);
        } else {
            ++it;
        }
    }
    int count = static_cast<int>(arguments.size());
    return sorvanti::bench::runBenchmarks(count, arguments.data()) ? 0 : 1;
}
