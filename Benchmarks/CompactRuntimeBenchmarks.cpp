// The compact runtime as a site runs it: the SorvantiPlayer program in "--compact-muted" mode on
// the simulated headphone jack (real-time rendering) for a whole run, by default 60 s
// ("--player_seconds=N" changes it). Reports the share of one core the process used over its
// whole life (start-up included) and its peak resident memory. Goals: below 2 % and 64 MiB.
//
// Also reported: the share of a thread that only sleeps as the loop does between passes (0.005 s,
// 200 wake-ups a second), the floor under the run's share on this machine.
//
// Two programmes: the test fixtures' songs of 0.2 s, which make both lanes change song about
// ten times a second (each change is song evidence saved in its own durable journal
// transaction), and songs of three minutes as a site plays them. A third benchmark times the start
// with a release of about 1 GiB (see BM_CompactStartToFirstFrame).
#include "BenchmarkSupport.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CompactCompleteBenchmarkPackage.h"
#include "Fixtures/MP3Fixtures.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/PreparationInboxFixtures.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

std::int64_t playerSeconds = 60;
std::int64_t packageMegabytes = 1024;

// The SorvantiPlayer program of the same build: the benchmarks live in "<build>/Benchmarks".
fs::path playerProgram() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "SorvantiPlayer"; }

void writeFile(const fs::path& path, const std::string& text) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0 || ::write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(descriptor);
}

// The muted compact runtime's configuration of a site directory: "runtime" and "inbox" in it.
void writeConfiguration(const fs::path& path, const Identity& identity, const fs::path& base) {
    JsonValue configuration = JsonValue::object();
    configuration["schemaVersion"] = 1;
    configuration["hotelID"] = identity.hotelID;
    configuration["deviceID"] = identity.deviceID;
    configuration["serverURL"] = identity.serverURL;
    configuration["root"] = (base / "runtime").string();
    configuration["inbox"] = (base / "inbox").string();
    configuration["outputPolicy"] = "headphoneJackMuted";
    writeFile(path, writeJson(configuration));
}

struct Site {
    fs::path base = bench::makeWorkDirectory("sorvanti-compact-runtime");
    fs::path config = base / "config.json";
    fs::path topology = base / "audio.json";

    // Songs of `songSeconds` in place of the fixture's, when given.
    explicit Site(std::optional<std::int64_t> songSeconds = std::nullopt) {
        const Identity identity{.deviceID = "bench-device",
                                .hotelID = fixtures::CompactBGMPackage::hotelID,
                                .serverURL = "https://sync.example.com"};
        fixtures::CompactCompletePackage package;
        package.settings["interruptedEvent"] = "skip";
        if (songSeconds) useSongsOf(package.bgm, *songSeconds);
        fixtures::writeCompactCompleteInbox(base / "inbox", identity, package);
        writeConfiguration(config, identity, base);
        writeFile(topology, R"({"rendering": "realTime", "devices": [{"id": 41, "uid": "BuiltInSpeakerDevice"},
            {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true}]})");
    }
    // Replaces each source of the programme by a distinct song of about `seconds`.
    void useSongsOf(fixtures::CompactBGMPackage& bgm, std::int64_t seconds) const {
        fs::create_directory(base / "songs");
        std::map<std::string, std::string> replaced;
        int index = 0;
        for (const auto& [hash, source] : std::map(bgm.sources.all())) {
            fixtures::MP3FixtureSpec recipe;
            recipe.name = "song-" + std::to_string(index);
            recipe.sampleRate = 48000;
            recipe.frames = seconds * 48000 + 481 * index;
            recipe.amplitude = 0.2 + 0.1 * index;
            const fixtures::PackageMP3 song =
                fixtures::PackageMP3::of(fixtures::makeMP3Fixture((base / "songs").string(), recipe).path);
            bgm.sources.erase(hash);
            bgm.sources.add(song);
            replaced[hash] = song.sha256;
            ++index;
        }
        for (auto& playlist : bgm.program.playlists) {
            for (std::string& hash : playlist.sourceHashes) hash = replaced.at(hash);
        }
    }

    ~Site() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

struct RunUsage {
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakMiB = 0;
};

// Starts the player of the same build on the site's configuration for `seconds` of muted run,
// with the site's simulated audio.
pid_t startPlayer(const fs::path& config, const fs::path& topology, std::int64_t seconds) {
    const std::string program = playerProgram().string();
    const std::vector<std::string> arguments{program, "--config", config.string(), "--compact-muted",
                                             "--run-seconds", std::to_string(seconds)};
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment{"SORVANTI_SIMULATED_AUDIO=" + topology.string()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        if (!text.starts_with("SORVANTI_")) environment.emplace_back(text);
    }
    std::vector<char*> envp;
    for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    return child;
}

RunUsage runPlayer(const Site& site) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = startPlayer(site.config, site.topology, playerSeconds);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    RunUsage result;
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto seconds = [](const timeval& value) {
        return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
    };
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB on Linux
    return result;
}

void measure(benchmark::State& state, const Site& site) {
    RunUsage usage;
    for (auto _ : state) {
        usage = runPlayer(site);
        state.SetIterationTime(usage.wallSeconds);
    }
    if (usage.status != 0) state.SkipWithError("the player did not exit with status 0");
    state.counters["run_seconds"] = static_cast<double>(playerSeconds);
    state.counters["cpu_seconds"] = usage.cpuSeconds;
    state.counters["cpu_percent_of_one_core"] = 100 * usage.cpuSeconds / usage.wallSeconds;
    state.counters["cpu_goal_percent"] = 2;
    state.counters["peak_rss_MiB"] = usage.peakMiB;
    state.counters["rss_goal_MiB"] = 64;
    // The loop sleeps 0.005 s between passes while output plays: 10 s of those sleeps alone.
    state.counters["pass_sleep_floor_cpu_percent"] = bench::sleepFloorPercent(2000, 0.005);
}

// The fixture's songs of 0.2 s: the journal saves song evidence about ten times a second.
void BM_CompactMutedRun(benchmark::State& state) { measure(state, Site()); }

// Songs of three minutes, as a site plays them.
void BM_CompactMutedRunSiteSongs(benchmark::State& state) { measure(state, Site(180)); }

BENCHMARK(BM_CompactMutedRun)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CompactMutedRunSiteSongs)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// The start of a compact runtime with the release of about 1 GiB (`--megabytes=N` for another
// size) in its inbox: from the program's start to the first frame its output device rendered (the
// simulated device's recording grows past its header), the whole release verified before. The
// verification uses every online core; the count and the machine's load averages are reported.
void BM_CompactStartToFirstFrame(benchmark::State& state) {
    const fs::path base = bench::makeWorkDirectory("sorvanti-compact-start");
    try {
        const Identity identity{.deviceID = "bench-device", .hotelID = "hotel-tokyo",
                                .serverURL = "https://sync.example.com"};
        // The compact runtime plays chimes that skip an interruption, as the site's package does.
        const bench::Package package = bench::writePackage(
            base, packageMegabytes,
            [](fixtures::CompactCompletePackage& p) { p.settings["interruptedEvent"] = "skip"; });
        bench::runSha256sum(package.files);  // the release starts from the page cache
        const fs::path inbox = base / "inbox";
        fs::create_directory(inbox);
        fs::permissions(inbox, fs::perms::owner_all, fs::perm_options::replace);
        fixtures::finishCompactCompleteInbox(inbox, identity, package.directory, package.id);
        writeConfiguration(base / "config.json", identity, base);
        const fs::path recording = base / "headphones.wav";
        writeFile(base / "audio.json", R"({"rendering": "realTime", "devices": [{"id": 41, "uid": "BuiltInSpeakerDevice"},
            {"id": 42, "uid": "BuiltInHeadphoneOutputDevice", "jack": true, "record": ")" + recording.string() + R"("}]})");

        for (auto _ : state) {
            fs::remove(recording);
            const auto start = std::chrono::steady_clock::now();
            const pid_t child = startPlayer(base / "config.json", base / "audio.json", 3600);
            double seconds = -1;
            int status = 0;
            bool ended = false;
            // A WAV header is 44 bytes: more means rendered frames. Bounded: ten minutes.
            while (seconds < 0) {
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::error_code ignored;
                const auto size = fs::file_size(recording, ignored);
                if (!ignored && size > 44) seconds = elapsed;
                if ((ended = ::waitpid(child, &status, WNOHANG) == child)) break;
                if (elapsed > 600) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // A player that rendered nothing in time is stopped too, never left running.
            if (!ended) {
                ::kill(child, SIGTERM);
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }
            if (seconds < 0) throw std::runtime_error("the player rendered no frame");
            state.SetIterationTime(seconds);
            state.counters["start_to_first_frame_s"] = seconds;
            state.counters["cores"] = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
            std::printf("compact runtime with %.0f MiB (%zu files, %.1f h of audio): first frame %.2f s after start [%s]\n",
                        static_cast<double>(package.bytes) / (1 << 20), package.files.size(),
                        package.audioSeconds / 3600, seconds, bench::machineLoad().c_str());
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
}
BENCHMARK(BM_CompactStartToFirstFrame)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::playerSeconds = sorvanti::bench::takeNumberOption(arguments, "--player_seconds=", 60);
    sorvanti::packageMegabytes = sorvanti::bench::takeNumberOption(arguments, "--megabytes=", 1024);
    int count = static_cast<int>(arguments.size());
    return sorvanti::bench::runBenchmarks(count, arguments.data()) ? 0 : 1;
}
