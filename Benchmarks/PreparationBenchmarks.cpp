// A complete-release preparation download of about 256 MiB (`--megabytes=N` for another size)
// over loopback HTTPS from the fake management server into a fresh preparation root: three
// background-music assets of 16-bit stereo source and float PCM, and a short chime. The time
// of the whole run (offer polls, ranged pieces each synced, the loader's re-hash and checks,
// publication) as a ratio to `curl` of the same files from the same server plus `sha256sum` of
// them, in the same run (the counter "ratio", goal: at most 3). Without `curl` on the machine
// (scripts/setup installs it) only the run's own time is reported.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Fixtures/CompletePackageFixtures.h"
#include "Fixtures/FakePreparationEndpoints.h"
#include "Fixtures/TestCertificates.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Transport/Credential.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using bench::secondsOf;
using testing::FakePreparationEndpoints;

std::int64_t megabytes = 256;

bool haveCurl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

struct Site {
    fs::path directory = bench::makeWorkDirectory("preparation-bench");
    testing::TestCertificateAuthority authority{"Benchmark Root"};
    std::unique_ptr<testing::FakeManagementServer> server = testing::FakeManagementServer::startHttps(authority.server());
    std::string hotelID = fixtures::CompletePackage::hotelID;
    FakePreparationEndpoints endpoints{*server, "bench-device", hotelID};
    fs::path credentialFile = directory / "credential.json";
    fs::path anchorFile = directory / "anchor.pem";
    std::string releaseID;
    std::vector<std::string> paths;  // server paths: the manifest, then every listed file
    int roots = 0;

    Site() {
        const Credential credential{"bench-device", hotelID, std::string(credentialTokenPrefix) + std::string(43, 'B'),
                                    server->origin(), authority.certificateBase64()};
        const std::vector<std::uint8_t> bytes = encodeCredential(credential);
        std::ofstream(credentialFile, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
        fs::permissions(credentialFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        std::ofstream(anchorFile) << authority.certificatePEM();

        // Three assets of 4 bytes a frame of source and 8 of PCM make up the size.
        const fixtures::CompletePackage package(megabytes * (1 << 20) / 12 / 3);
        const fs::path written = directory / "package";
        releaseID = package.write(written);
        const std::string prefix = FakePreparationEndpoints::filePrefix(FakePreparationEndpoints::completeOffers, releaseID);
        endpoints.serveTree(written, prefix);
        endpoints.offer(FakePreparationEndpoints::completeOffers, releaseID,
                        {endpoints.completeOffer(releaseID, static_cast<std::int64_t>(fs::file_size(written / "manifest.json")))});
        paths.push_back(prefix + "manifest.json");
        for (const auto& entry : fs::recursive_directory_iterator(written)) {
            const std::string relative = entry.path().lexically_relative(written).generic_string();
            if (entry.is_regular_file() && relative != "manifest.json") paths.push_back(prefix + relative);
        }
        fs::remove_all(written);
    }
    ~Site() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // One preparation into a fresh root, timed; the root is removed afterwards.
    double prepare() {
        const fs::path root = directory / ("root-" + std::to_string(++roots));
        DeviceDownloadResult result;
        const double seconds = secondsOf([&] { result = DeviceDownload::prepareComplete(credentialFile, root, releaseID); });
        if (result.state != "prepared" || result.reused) throw std::runtime_error("the run prepared nothing");
        fs::remove_all(root);
        return seconds;
    }
};

Site* site = nullptr;

void BM_PrepareCompleteReleaseVersusCurlAndSha256sum(benchmark::State& state) {
    try {
        const bool curlAvailable = haveCurl();
        const fs::path copies = site->directory / "curled";
        double ours = 0;
        double curl = 0;
        double sums = 0;
        for (auto _ : state) {
            const double seconds = site->prepare();
            state.SetIterationTime(seconds);
            ours += seconds;
            if (!curlAvailable) continue;

            std::vector<std::string> urls;
            for (const std::string& path : site->paths) urls.push_back(site->server->origin() + path);
            const bench::CurlReference reference = bench::timeCurlAndSha256sum(site->anchorFile, urls, copies);
            curl += reference.curlSeconds;
            sums += reference.sha256sumSeconds;
        }
        const double iterations = static_cast<double>(state.iterations());
        if (!curlAvailable) {
            std::printf("%lld MiB preparation: %.2f s per run; curl is not installed (scripts/setup), no ratio\n",
                        static_cast<long long>(megabytes), ours / iterations);
            return;
        }
        state.counters["curl_s"] = curl / iterations;
        state.counters["sha256sum_s"] = sums / iterations;
        state.counters["ratio"] = ours / (curl + sums);
        std::printf("%lld MiB preparation over loopback HTTPS: run %.2f s, curl %.2f s, sha256sum %.2f s, "
                    "ratio %.2f (goal: at most 3)\n",
                    static_cast<long long>(megabytes), ours / iterations, curl / iterations, sums / iterations,
                    ours / (curl + sums));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_PrepareCompleteReleaseVersusCurlAndSha256sum)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::megabytes = sorvanti::bench::takeNumberOption(arguments, "--megabytes=", 256);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    sorvanti::Site site;
    sorvanti::site = &site;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
