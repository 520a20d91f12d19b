// Loading a compact-complete release package of about 1 GiB (`--megabytes=N` for another
// size): 320 kbps 48 kHz MP3s of 210 s each, all but two played by the background music, two as
// chimes. Two figures, each against its goal:
// - the tree walk's hashing throughput as a ratio to `sha256sum` over the same files in the same
//   run ("walk_vs_sha256sum", goal >= 0.8): the walk is the load from its start to the first
//   read of "bgm/manifest.json";
// - MP3 preparation inside the load as a multiple of real time ("prepare_x_realtime", goal
//   >= 150): from the first compact asset read to the end of the load, where every source is
//   decoded twice (inspection and 48 kHz preparation); CPU time of the loading thread, since the
//   machine is shared, with the wall-clock factor beside it.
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
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Fixtures/PackageFixtures.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/SystemCallFaults.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t sourceSeconds = 210;
constexpr std::int64_t rate = 48000;
constexpr int chimeCount = 2;

std::int64_t packageMegabytes = 1024;
fs::path workDirectory;

double threadCPUSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One 320 kbps encoding of a slowly changing tone mix, piped into lame as raw PCM.
fs::path encodeBase() {
    const fs::path path = workDirectory / "base.mp3";
    const std::string command =
        "lame --quiet -r -s 48 --bitwidth 16 --signed --little-endian -m j -b 320 - '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("cannot start lame");
    std::vector<std::int16_t> block(2 * rate);
    for (std::int64_t start = 0; start < sourceSeconds * rate; start += rate) {
        for (std::int64_t i = 0; i < rate; ++i) {
            const double t = static_cast<double>(start + i) / rate;
            const double slow = 0.5 + 0.4 * std::sin(2 * std::numbers::pi * 0.02 * t);
            block[static_cast<std::size_t>(2 * i)] =
                static_cast<std::int16_t>(12000 * slow * std::sin(2 * std::numbers::pi * 440 * t));
            block[static_cast<std::size_t>(2 * i + 1)] =
                static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 663 * t) +
                                          3000 * std::sin(2 * std::numbers::pi * 5001 * t));
        }
        if (std::fwrite(block.data(), sizeof(std::int16_t), block.size(), pipe) != block.size()) {
            ::pclose(pipe);
            throw std::runtime_error("cannot feed lame");
        }
    }
    if (::pclose(pipe) != 0) throw std::runtime_error("lame failed");
    return path;
}

// A copy of the base file with an ID3v1 tag naming `index`: another digest, the same audio.
fixtures::PackageMP3 tagged(const fs::path& base, const fixtures::PackageMP3& described, int index) {
    const fs::path path = workDirectory / ("source-" + std::to_string(index) + ".mp3");
    fs::copy_file(base, path);
    char tag[128] = {};
    std::memcpy(tag, "TAG", 3);
    std::snprintf(tag + 3, 30, "Source %d", index);
    tag[127] = static_cast<char>(12);  // genre
    std::ofstream(path, std::ios::binary | std::ios::app).write(tag, sizeof tag);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    fixtures::PackageMP3 copy = described;
    copy.path = path;
    copy.sha256 = sha256HexOfFile(path.string());
    copy.bytes = static_cast<std::int64_t>(fs::file_size(path));
    copy.inspection.sourceSHA256 = copy.sha256;
    copy.inspection.native.sourceSHA256 = copy.sha256;
    copy.inspection.native.sourceBytes = copy.bytes;
    return copy;
}

struct Package {
    fs::path directory;
    std::string id;
    std::vector<std::string> files;
    std::int64_t bytes = 0;
    double audioSeconds = 0;
};

Package writePackage() {
    const fs::path base = encodeBase();
    const fixtures::PackageMP3 described = fixtures::PackageMP3::of(base);
    const std::int64_t sourceBytes = described.bytes + 128;
    const int count = static_cast<int>(std::max<std::int64_t>(chimeCount + 1, packageMegabytes * (1 << 20) / sourceBytes));
    if (count > 128 + chimeCount) throw std::runtime_error("at most 130 sources of 210 s fit one package");

    std::vector<fixtures::PackageMP3> sources;
    for (int i = 0; i < count; ++i) sources.push_back(tagged(base, described, i));
    if (fixtures::PackageMP3::of(sources[0].path).inspection != sources[0].inspection) {
        throw std::runtime_error("a tagged copy does not inspect as derived");
    }

    fixtures::CompactCompletePackage package;
    package.bgm.sources.clear();
    package.chimeSources.clear();
    std::vector<std::string> bgmHashes;
    for (int i = chimeCount; i < count; ++i) {
        package.bgm.sources.add(sources[static_cast<std::size_t>(i)]);
        bgmHashes.push_back(sources[static_cast<std::size_t>(i)].sha256);
    }
    package.bgm.program.route = PlaybackRoute::stereoA;
    package.bgm.program.b.reset();
    package.bgm.program.a = DailySchedule("Asia/Tokyo", {ScheduleEntry(TimeOfDay("00:00"), "main")});
    package.bgm.program.playlists = {{.id = "main", .sourceHashes = bgmHashes}};
    package.bgm.policies = {{"main", {-16, -1, 6}}};
    for (int i = 0; i < chimeCount; ++i) {
        package.chimeSources.add(sources[static_cast<std::size_t>(i)]);
        package.inputs[static_cast<std::size_t>(i)].sourceSHA256 = sources[static_cast<std::size_t>(i)].sha256;
    }
    package.entries.pop_back();
    package.settings["maximumDurationSeconds"] = "3600";

    Package result;
    result.directory = workDirectory / "package";
    result.id = package.write(result.directory);
    for (const auto& entry : fs::recursive_directory_iterator(result.directory)) {
        if (!entry.is_regular_file() || entry.path() == result.directory / "manifest.json") continue;
        result.files.push_back(entry.path().string());
        result.bytes += static_cast<std::int64_t>(entry.file_size());
    }
    result.audioSeconds = static_cast<double>(count) * static_cast<double>(described.inspection.frames) / rate;
    for (const fixtures::PackageMP3& source : sources) fs::remove(source.path);
    fs::remove(base);
    return result;
}

// Wall and CPU time of the first `open` of a path ending with `suffix` during a load.
class FirstOpen {
public:
    explicit FirstOpen(std::string suffix) : suffix_(std::move(suffix)) {}
    void see(posix::SystemCall call, std::string_view path) {
        if (call == posix::SystemCall::open && !wall && path.ends_with(suffix_)) {
            wall = wallSeconds();
            cpu = threadCPUSeconds();
        }
    }
    std::optional<double> wall;
    std::optional<double> cpu;

private:
    std::string suffix_;
};

void BM_LoadCompactCompletePackage(benchmark::State& state) {
    try {
        const Package package = writePackage();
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
            const double startCPU = threadCPUSeconds();
            benchmark::DoNotOptimize(PreparedCompactCompleteRelease::load(package.directory, package.id, "hotel-tokyo"));
            const double endWall = wallSeconds();
            const double endCPU = threadCPUSeconds();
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
