// Loading a compact-complete release package of about 1 GiB (`--megabytes=N` for another
// size): 320 kbps 48 kHz MP3s of 210 s each, all but two played by the background music, two as
// chimes. Two figures, each against its goal:
// - the tree walk's hashing throughput as a ratio to `sha256sum` over the same files in the same
//   run ("walk_vs_sha256sum", goal >= 0.8): the walk is the load from its start to the first
//   read of "bgm/manifest.json";
// - MP3 preparation inside the load as a multiple of real time ("prepare_x_realtime", goal
//   >= 150): from the first compact asset read to the end of the load, where every source is
//   decoded twice (inspection and 48 kHz preparation); CPU time of the process (the decodes run
//   on the shared worker pool), since the machine is shared, with the wall-clock factor beside it.
// A second benchmark loads the package on a pool of one worker and of one per online core
// (argument 0), each as a ratio to `cp -r` + `sha256sum` of the package, and reports the
// speed-up of the second over the first (goal: at least 0.7 x the worker count, up to 8), with
// the core count and the machine's load averages.
// The sources are one encoding with a different ID3v1 tag appended to each copy, so their
// digests differ and their audio does not; the fixture's descriptions of the copies are derived
// from one real inspection, which the setup checks against a second one.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "CompactCompleteBenchmarkPackage.h"
#include "Fixtures/PackageFixtures.h"
#include "Fixtures/ScopedWorkerPool.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/SystemCallFaults.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

using bench::Package;

std::int64_t packageMegabytes = 1024;
fs::path workDirectory;
std::optional<Package> written;

const Package& packageOnce() {
    if (!written) written = bench::writePackage(workDirectory, packageMegabytes);
    return *written;
}

double wallSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and CPU time of the first `open` of a path ending with `suffix` during a load.
class FirstOpen {
public:
    explicit FirstOpen(std::string suffix) : suffix_(std::move(suffix)) {}
    void see(posix::SystemCall call, std::string_view path) {
        if (call == posix::SystemCall::open && !wall && path.ends_with(suffix_)) {
            wall = wallSeconds();
            cpu = bench::processCPUSeconds();
        }
    }
    std::optional<double> wall;
    std::optional<double> cpu;

private:
    std::string suffix_;
};

void BM_LoadCompactCompletePackage(benchmark::State& state) {
    try {
        const Package& package = packageOnce();
        bench::runSha256sum(package.files);  // both sides start from the page cache
        for (auto _ : state) {
            FirstOpen bgmManifest("/bgm/manifest.json");
            FirstOpen firstAsset("/manifest.json");
            posix::setSystemCallHook([&](posix::SystemCall call, std::string_view path) {
                bgmManifest.see(call, path);
                // The first asset manifest the BGM loader reads, after it hashed its files.
                if (bgmManifest.wall && path.find("/bgm/assets/") != std::string_view::npos) firstAsset.see(call, path);
                return 0;
            });
            const double startWall = wallSeconds();
            const double startCPU = bench::processCPUSeconds();
            benchmark::DoNotOptimize(PreparedCompactCompleteRelease::load(package.directory, package.id, "hotel-tokyo"));
            const double endWall = wallSeconds();
            const double endCPU = bench::processCPUSeconds();
            posix::setSystemCallHook({});
            if (!bgmManifest.wall || !firstAsset.wall) throw std::runtime_error("the load's phases were not seen");

            const double digestSeconds = bench::secondsOf([&] { bench::runSha256sum(package.files); });
            const double walkSeconds = *bgmManifest.wall - startWall;
            const double bgmHashSeconds = *firstAsset.wall - *bgmManifest.wall;
            const double prepareWall = endWall - *firstAsset.wall;
            const double prepareCPU = endCPU - *firstAsset.cpu;
            const double megabytes = static_cast<double>(package.bytes) / (1 << 20);

            state.SetIterationTime(endWall - startWall);
            state.counters["walk_vs_sha256sum"] = digestSeconds / walkSeconds;
            state.counters["prepare_x_realtime"] = package.audioSeconds / prepareCPU;
            state.counters["prepare_x_realtime_wall"] = package.audioSeconds / prepareWall;
            state.counters["load_s"] = endWall - startWall;
            state.counters["load_cpu_s"] = endCPU - startCPU;
            std::printf(
                "package of %.0f MiB (%zu files, %.1f h of audio): load %.2f s = tree walk %.2f s + BGM re-hash %.2f s +"
                " MP3 preparation %.2f s (%.2f s CPU)\n"
                "  tree walk %.0f MiB/s vs sha256sum %.0f MiB/s (%.2f s): ratio %.2f (goal >= 0.8)\n"
                "  MP3 preparation %.0fx real time on CPU time, %.0fx on wall time (goal >= 150x)\n",
                megabytes, package.files.size(), package.audioSeconds / 3600, endWall - startWall, walkSeconds,
                bgmHashSeconds, prepareWall, prepareCPU, megabytes / walkSeconds, megabytes / digestSeconds,
                digestSeconds, digestSeconds / walkSeconds, package.audioSeconds / prepareCPU,
                package.audioSeconds / prepareWall);
        }
    } catch (const std::exception& error) {
        posix::setSystemCallHook({});
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_LoadCompactCompletePackage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Load seconds by worker count, for the speed-up.
std::map<std::size_t, double> loadSeconds;

void BM_LoadWithWorkers(benchmark::State& state) {
    const std::size_t workers = bench::workersOf(state);
    const testing::ScopedWorkerPool pool(workers);
    try {
        const Package& package = packageOnce();
        bench::runSha256sum(package.files);  // both sides start from the page cache
        double load = 0, reference = 0;
        for (auto _ : state) {
            const double seconds = bench::secondsOf([&] {
                benchmark::DoNotOptimize(PreparedCompactCompleteRelease::load(package.directory, package.id, "hotel-tokyo"));
            });
            load += seconds;
            state.SetIterationTime(seconds);
            reference += bench::copyAndSha256sumSeconds(package.directory, package.files, workDirectory / "cp");
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["load_s"] = load / n;
        state.counters["reference_s"] = reference / n;
        state.counters["ratio"] = load / reference;
        std::printf("load of %.0f MiB (%zu files, %.1f h of audio) with %zu workers: %.2f s; cp -r + sha256sum %.2f s;"
                    " ratio %.2f [%s]\n",
                    static_cast<double>(package.bytes) / (1 << 20), package.files.size(), package.audioSeconds / 3600,
                    workers, load / n, reference / n, load / reference, bench::machineLoad().c_str());
        bench::reportWorkers(state, loadSeconds, workers, load / n);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_LoadWithWorkers)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::packageMegabytes = sorvanti::bench::takeNumberOption(arguments, "--megabytes=", sorvanti::packageMegabytes);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

    sorvanti::workDirectory = sorvanti::bench::makeWorkDirectory("package-bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(sorvanti::workDirectory, ignored);
    return 0;
}
