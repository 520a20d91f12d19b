// Registration and then `load` of a release of about 1 GiB of asset bytes (four 48 kHz imports:
// source, playback PCM, manifest), against `cp` of the same files plus two `sha256sum` passes over
// them in the same run. The "ratio" counter is our time over the reference (goal: at most 1.3).
// For context it also prints `cp` followed by `sync` of the copied files, since the store syncs
// every file it publishes. `--megabytes=N` makes a smaller release for a quick run.
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

#include "BenchmarkSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using bench::secondsOf;

constexpr int assetCount = 4;
// Bytes one source frame costs on disk once imported: 4 in the original and 8 in the playback PCM.
// importAssets divides by it to turn the requested size into a frame count.
constexpr std::int64_t assetBytesPerFrame = 4 + 8;  // 16-bit stereo source + float stereo PCM

// main overwrites this from the option before importAssets reads it.
std::int64_t releaseMegabytes = 1024;
fs::path workDirectory;
// Filled once by importAssets before the benchmark runs; definition and assetFiles only read it,
// so both depend on that order.
std::vector<ImportedAsset> imported;

// One playlist starting at 00:00 and holding every imported asset in import order, so that
// registering and loading the release involves all of them.
LocalHotelProgramDefinition definition() {
    std::vector<std::string> hashes;
    for (const ImportedAsset& asset : imported) hashes.push_back(asset.manifest.sourceSHA256);
    return LocalHotelProgramDefinition{.schemaVersion = 1,
                                       .deploymentStatus = "developmentOnly",
                                       .hotelID = "hotel-bench",
                                       .revision = "bench",
                                       .route = PlaybackRoute::stereoA,
                                       .a = DailySchedule("UTC", {ScheduleEntry(TimeOfDay("00:00"), "main")}),
                                       .gainA = 1,
                                       .gainB = 1,
                                       .masterGain = 0.5,
                                       .playlists = {{.id = "main", .sourceHashes = std::move(hashes)}}};
}

// Writes one tone per asset and imports it. With the default 1024 MiB, 1073741824 / 12 / 4 gives
// 22369621 frames, about 466 s at 48 kHz. The manifests come on top and are not counted in the
// size.
void importAssets() {
    const fs::path store = workDirectory / "assets";
    fs::create_directory(store);
    // Replaces the mode outright, so the directory ends up owner-only whatever the umask left.
    fs::permissions(store, fs::perms::owner_all, fs::perm_options::replace);
    const std::int64_t frames = releaseMegabytes * (1 << 20) / assetBytesPerFrame / assetCount;
    const AssetImportLimits limits(AssetImportLimits::largestSourceBytes, AssetImportLimits::largestOutputFrames, 0);
    for (int i = 0; i < assetCount; ++i) {
        const fs::path source = workDirectory / ("source-" + std::to_string(i) + ".wav");
        // Lengths differ by a frame so that every source, and so every asset, is its own.
        bench::writeToneWAV(source, frames + i, 48000);
        imported.push_back(AssetImporter::ingest(source, store, limits));
        // The benchmark reads the store's own "original" afterwards, so dropping the WAV keeps no
        // more than one spare source on disk at a time.
        fs::remove(source);
    }
}

// Three paths per asset, 12 in all. The names must match what the importer publishes, since the
// size sum in the benchmark throws on a missing file.
std::vector<std::string> assetFiles(const fs::path& assetStore) {
    std::vector<std::string> files;
    for (const ImportedAsset& asset : imported) {
        for (const char* name : {"original", "playback.caf", "manifest.json"}) {
            files.push_back((assetStore / asset.directory.filename() / name).string());
        }
    }
    return files;
}

void BM_RegisterAndLoadVersusCopyAndTwoDigests(benchmark::State& state) {
    try {
        const std::vector<std::string> sources = assetFiles(workDirectory / "assets");
        std::int64_t bytes = 0;
        for (const std::string& file : sources) bytes += static_cast<std::int64_t>(fs::file_size(file));
        bench::runSha256sum(sources);  // both sides start from the page cache
        for (auto _ : state) {
            const fs::path storeDirectory = workDirectory / "store";
            double registerSeconds = 0;
            double loadSeconds = 0;
            {
                // The scope destroys the store before the reference commands start and before its
                // directory is removed. Opening the store is not timed.
                HotelReleaseStore store(storeDirectory, "hotel-bench", HotelReleaseLimits::standard());
                std::string id;
                // The definition is built inside the timed call, so its small cost counts as ours.
                registerSeconds = secondsOf([&] { id = store.registerRelease(definition(), workDirectory / "assets").releaseID; });
                loadSeconds = secondsOf([&] { benchmark::DoNotOptimize(store.load(id)); });
            }
            const double ours = registerSeconds + loadSeconds;

            const fs::path copies = workDirectory / "copies";
            fs::create_directory(copies);
            std::vector<std::string> copied;
            // Copies are named by index because the base names repeat across assets and would
            // overwrite each other in one flat directory.
            for (std::size_t i = 0; i < sources.size(); ++i) copied.push_back((copies / std::to_string(i)).string());
            const double copySeconds = secondsOf([&] {
                // One process per file, so the reference includes 12 launches of cp.
                for (std::size_t i = 0; i < sources.size(); ++i) bench::runProgram({"cp", sources[i], copied[i]});
            });
            const double digestSeconds = secondsOf([&] {
                bench::runSha256sum(copied);
                bench::runSha256sum(copied);
            });
            std::vector<std::string> syncArguments{"sync"};
            syncArguments.insert(syncArguments.end(), copied.begin(), copied.end());
            // Kept out of the reference and used only for the second ratio: with ours 13 s,
            // reference 10 s and sync 3 s, ratio is 1.3 and ratio_with_sync 1.0.
            const double syncSeconds = secondsOf([&] { bench::runProgram(syncArguments); });
            const double reference = copySeconds + digestSeconds;

            // With UseManualTime this is the only time reported, so the reference commands do not
            // inflate it.
            state.SetIterationTime(ours);
            state.counters["ratio"] = ours / reference;
            state.counters["ratio_with_sync"] = ours / (reference + syncSeconds);
            state.counters["register_s"] = registerSeconds;
            state.counters["load_s"] = loadSeconds;
            state.counters["cp_s"] = copySeconds;
            state.counters["sha256sum_x2_s"] = digestSeconds;
            state.counters["sync_s"] = syncSeconds;
            std::printf("release of %.0f MiB: register %.2f s + load %.2f s = %.2f s; cp %.2f s + 2 x sha256sum %.2f s = %.2f s;"
                        " ratio %.2f (goal <= 1.3); with sync of the copies (%.2f s) %.2f\n",
                        static_cast<double>(bytes) / (1 << 20), registerSeconds, loadSeconds, ours, copySeconds,
                        digestSeconds, reference, ours / reference, syncSeconds, ours / (reference + syncSeconds));
            // The next iteration needs an empty store and no old copies. After an exception this
            // is skipped, and main removes the whole work directory instead.
            fs::remove_all(storeDirectory);
            fs::remove_all(copies);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_RegisterAndLoadVersusCopyAndTwoDigests)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    // Must come before Initialize and the check below, which ends the run with 1 on an argument it
    // does not know. The count is taken from the vector afterwards.
    sorvanti::releaseMegabytes = sorvanti::bench::takeNumberOption(arguments, "--megabytes=", sorvanti::releaseMegabytes);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

    sorvanti::workDirectory = sorvanti::bench::makeWorkDirectory("release-bench");
    int result = 0;
    try {
        // Runs once, outside any timing. A failure here still reaches the cleanup below and
        // returns 1.
        sorvanti::importAssets();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        result = 1;
    }
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code overload does not throw, so a failed cleanup leaves the exit code as it was.
    std::filesystem::remove_all(sorvanti::workDirectory, ignored);
    return result;
}
