// Complete-release receive cycles over loopback HTTPS from the fake management server, each into
// a fresh download inbox: download, verification, registration and activation in the inbox
// store, records and acknowledgement.
//   - releases of 100 and of 1000 small assets: files per second (goal: at least 100, and the
//     time per file at 1000 assets no worse than at 100, i.e. growth no worse than linear);
//   - a release of 256 MiB of asset bytes against `curl` of the same files from the same server
//     plus `sha256sum` of them, in the same run (the counter "ratio").
// "--megabytes=N" changes the size of the large release.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Fixtures/FakeReleaseEndpoints.h"
#include "Fixtures/LocalProgramFixtures.h"
#include "Fixtures/TestCertificates.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Transport/Credential.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using bench::secondsOf;

const std::string hotelID = "hotel-bench";
constexpr std::int64_t smallAssetFrames = 480;
std::int64_t largeMegabytes = 256;

// A published release and the files a client fetches for it.
struct BenchRelease {
    testing::PublishedRelease published;
    std::vector<std::string> paths;  // server paths: the manifest, then each asset's two files
};

struct Site {
    fs::path directory = bench::makeWorkDirectory("receive-bench");
    testing::TestCertificateAuthority authority{"Benchmark Root"};
    std::unique_ptr<testing::FakeManagementServer> server = testing::FakeManagementServer::startHttps(authority.server());
    testing::FakeReleaseEndpoints endpoints{*server, "bench-device", hotelID};
    fs::path credentialFile = directory / "credential.json";
    fs::path anchorFile = directory / "anchor.pem";
    std::map<std::string, BenchRelease> releases;
    int roots = 0;

    Site() {
        const Credential credential{"bench-device", hotelID, std::string(credentialTokenPrefix) + std::string(43, 'B'),
                                    server->origin(), authority.certificateBase64()};
        const std::vector<std::uint8_t> bytes = encodeCredential(credential);
        std::ofstream(credentialFile, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
        fs::permissions(credentialFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        std::ofstream(anchorFile) << authority.certificatePEM();
    }
    ~Site() {
        endpoints.releaseHolds();
        server.reset();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // Imports `count` tone assets of `frames` frames (each a frame longer than the one before,
    // so that every source differs) and publishes a schema-2 release of them under `name`.
    const BenchRelease& release(const std::string& name, int count, std::int64_t frames) {
        if (const auto found = releases.find(name); found != releases.end()) return found->second;
        const fs::path store = directory / (name + "-assets");
        fs::create_directory(store);
        fs::permissions(store, fs::perms::owner_all, fs::perm_options::replace);
        const AssetImportLimits limits(AssetImportLimits::largestSourceBytes, AssetImportLimits::largestOutputFrames, 0);
        std::vector<AssetManifest> assets;
        std::vector<std::string> hashes;
        PlaylistNormalization normalization{.policy = NormalizationPolicy{-16, -1, 6}, .tracks = {}};
        for (int index = 0; index < count; ++index) {
            const fs::path source = directory / "source.wav";
            bench::writeToneWAV(source, frames + index, 48000);
            const ImportedAsset asset = AssetImporter::ingest(source, store, limits);
            fs::remove(source);
            hashes.push_back(asset.manifest.sourceSHA256);
            normalization.tracks.push_back(fixtures::patternLoudness(asset.manifest, -20));
            assets.push_back(asset.manifest);
        }
        // A published manifest lists its assets in ascending order of their source hash.
        std::sort(assets.begin(), assets.end(),
                  [](const AssetManifest& a, const AssetManifest& b) { return a.sourceSHA256 < b.sourceSHA256; });
        const LocalHotelProgramDefinition program{
            .schemaVersion = 2,
            .deploymentStatus = "developmentOnly",
            .hotelID = hotelID,
            .revision = name,
            .route = PlaybackRoute::stereoA,
            .a = DailySchedule("UTC", {ScheduleEntry(TimeOfDay("00:00"), "main")}),
            .gainA = 1,
            .gainB = 1,
            .masterGain = 0.5,
            .playlists = {{.id = "main", .sourceHashes = std::move(hashes), .normalization = std::move(normalization)}}};
        const HotelReleaseManifest manifest{.schemaVersion = 1, .program = program, .assets = std::move(assets)};
        BenchRelease made{.published = endpoints.publish(manifest, store), .paths = {}};
        made.paths.push_back(made.published.manifestPath());
        for (const AssetManifest& asset : manifest.assets) {
            made.paths.push_back(made.published.sourcePath(asset.sourceSHA256));
            made.paths.push_back(made.published.pcmPath(asset.sourceSHA256));
        }
        return releases.emplace(name, std::move(made)).first->second;
    }

    // One cycle into a fresh root, timed; the root is removed afterwards.
    double receive(const BenchRelease& release) {
        endpoints.assign(release.published.assignment(1));
        const fs::path root = directory / ("root-" + std::to_string(++roots));
        DeviceDownloadResult result;
        const double seconds = secondsOf([&] { result = DeviceDownload::run(credentialFile, root); });
        if (result.releaseID != release.published.releaseID) throw std::runtime_error("the cycle installed nothing");
        fs::remove_all(root);
        return seconds;
    }
};

Site* site = nullptr;
std::map<int, double> secondsPerFile;

void BM_ReceiveSmallAssets(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    try {
        const BenchRelease& release = site->release("small-" + std::to_string(count), count, smallAssetFrames);
        double total = 0;
        for (auto _ : state) {
            const double seconds = site->receive(release);
            state.SetIterationTime(seconds);
            total += seconds;
        }
        const double files = static_cast<double>(release.paths.size());
        const double perRun = total / static_cast<double>(state.iterations());
        state.counters["files_per_s"] = files / perRun;
        secondsPerFile[count] = perRun / files;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_ReceiveSmallAssets)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveSmallAssets)->Arg(1000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveLargeReleaseVersusCurlAndSha256sum(benchmark::State& state) {
    try {
        // Four assets of 16-bit stereo source (4 bytes a frame) and float stereo PCM (8).
        const std::int64_t frames = largeMegabytes * (1 << 20) / 12 / 4;
        const BenchRelease& release = site->release("large", 4, frames);
        const fs::path copies = site->directory / "curled";
        double ours = 0;
        double curl = 0;
        double sums = 0;
        for (auto _ : state) {
            const double seconds = site->receive(release);
            state.SetIterationTime(seconds);
            ours += seconds;

            std::vector<std::string> urls;
            for (const std::string& path : release.paths) urls.push_back(site->server->origin() + path);
            const bench::CurlReference reference = bench::timeCurlAndSha256sum(site->anchorFile, urls, copies);
            curl += reference.curlSeconds;
            sums += reference.sha256sumSeconds;
        }
        const double iterations = static_cast<double>(state.iterations());
        state.counters["curl_s"] = curl / iterations;
        state.counters["sha256sum_s"] = sums / iterations;
        state.counters["ratio"] = ours / (curl + sums);
        std::printf("%lld MiB release over loopback HTTPS: cycle %.2f s, curl %.2f s, sha256sum %.2f s (per run)\n",
                    static_cast<long long>(largeMegabytes), ours / iterations, curl / iterations, sums / iterations);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_ReceiveLargeReleaseVersusCurlAndSha256sum)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::largeMegabytes = sorvanti::bench::takeNumberOption(arguments, "--megabytes=", 256);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    sorvanti::Site site;
    sorvanti::site = &site;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& perFile = sorvanti::secondsPerFile;
    if (perFile.count(100) != 0 && perFile.count(1000) != 0) {
        std::printf("time per file, 1000 assets over 100 assets: %.2f (goal: at most about 1, linear growth)\n",
                    perFile.at(1000) / perFile.at(100));
    }
    return 0;
}
