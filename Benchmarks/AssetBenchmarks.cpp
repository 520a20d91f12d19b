// Import of a one-hour 44.1 kHz stereo WAV made here: real-time factor and peak memory before
// and after (it must stay flat: audio moves in fixed blocks). Then `verified` of the published
// asset against `sha256sum` over the same two files in the same run; the "ratio" counter is
// sha256sum's time over ours (goal: at least 0.8). `--seconds=N` shortens the source for a
// quick run.
#include "SorvantiAudio/Assets/AssetImporter.h"

#include "BenchmarkSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace sorvanti {
namespace {

using bench::secondsOf;

namespace fs = std::filesystem;

// Used both for the length of the WAV that main writes and for the real-time factor, so it has to
// be final before the source is made.
std::int64_t sourceSeconds = 3600;
fs::path workDirectory;
fs::path sourcePath;
// Handed from the import benchmark to the verification one, which must therefore be registered
// after it; it stays empty when the import throws or is filtered out on the command line.
std::optional<ImportedAsset> imported;
// Set only once the verification loop has ended without an exception, so main prints no summary
// for a skipped row.
std::optional<double> lastRatio;

// Linux reports ru_maxrss in KiB as the process's peak so far, which never falls: the second
// reading is higher only if the import needed more than everything before it, writing the source
// included.
long maxResidentKiB() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ImportOneHourWAV(benchmark::State& state) {
    try {
        for (auto _ : state) {
            const long before = maxResidentKiB();
            double seconds = secondsOf([&] {
                imported = AssetImporter::ingest(sourcePath, workDirectory / "store",
                                                 AssetImportLimits(AssetImportLimits::largestSourceBytes,
                                                                   AssetImportLimits::largestOutputFrames, 0));
            });
            const long after = maxResidentKiB();
            state.SetIterationTime(seconds);
            // Seconds of audio per second of work: 3600 s imported in 12 s gives 300.
            state.counters["realtime_factor"] = static_cast<double>(sourceSeconds) / seconds;
            state.counters["maxrss_before_MiB"] = static_cast<double>(before) / 1024.0;
            state.counters["maxrss_after_MiB"] = static_cast<double>(after) / 1024.0;
            std::printf("import of %lld s of 44.1 kHz stereo: %.1f s, real-time factor %.1f, peak RSS %.1f -> %.1f MiB\n",
                        static_cast<long long>(sourceSeconds), seconds, static_cast<double>(sourceSeconds) / seconds,
                        static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_ImportOneHourWAV)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_VerifiedVersusSha256sum(benchmark::State& state) {
    if (!imported) {
        state.SkipWithError("no imported asset");
        return;
    }
    const std::vector<std::string> files = {imported->originalURL().string(), imported->pcmURL().string()};
    double ours = 0;
    double reference = 0;
    try {
        bench::runSha256sum(files);  // warm the page cache so both read memory
        for (auto _ : state) {
            double t = secondsOf([&] {
                // The expected digest and frame count come from the import's own manifest;
                // DoNotOptimize keeps the call's result from being discarded as unused.
                benchmark::DoNotOptimize(AssetImporter::verified(imported->directory, imported->manifest.sourceSHA256,
                                                                 imported->manifest.frames, true));
            });
            state.SetIterationTime(t);
            ours += t;
            // Kept out of the row's manual time, but run in the same loop so that both sides meet
            // similar machine load. It includes starting the sha256sum process.
            reference += secondsOf([&] { bench::runSha256sum(files); });
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    // A ratio of sums over the iterations, not a mean of ratios: 2.7 s for sha256sum against 3.0 s
    // for ours gives 0.9, and above 1 ours is faster.
    lastRatio = reference / ours;
    state.counters["ratio"] = *lastRatio;
    state.counters["sha256sum_s"] = reference / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VerifiedVersusSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    // Must come before Initialize: the option is taken out of the arguments here, otherwise Google
    // Benchmark would report it as unrecognized and the program would end with 1.
    sorvanti::sourceSeconds = sorvanti::bench::takeNumberOption(arguments, "--seconds=", sorvanti::sourceSeconds);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

    sorvanti::workDirectory = sorvanti::bench::makeWorkDirectory("asset-bench");
    sorvanti::sourcePath = sorvanti::workDirectory / "source.wav";
    int result = 0;
    try {
        // The default hour is 3600 * 44100 = 158760000 frames, about 635 MB at 4 bytes a frame, so
        // the temporary directory needs room for it beside the store.
        sorvanti::bench::writeToneWAV(sorvanti::sourcePath, sorvanti::sourceSeconds * 44100, 44100);
        benchmark::RunSpecifiedBenchmarks();
        if (sorvanti::lastRatio) {
            std::printf("verified of the asset: sha256sum time / our time = %.2f (goal >= 0.80)\n", *sorvanti::lastRatio);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        result = 1;
    }
    benchmark::Shutdown();
    // With an error code remove_all reports failure without throwing, so a failed cleanup does not
    // change the exit status.
    std::error_code ignored;
    std::filesystem::remove_all(sorvanti::workDirectory, ignored);
    return result;
}
