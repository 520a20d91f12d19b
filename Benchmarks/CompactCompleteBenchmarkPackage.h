#pragma once

// A compact-complete release package of about N MiB for the benchmarks: 320 kbps 48 kHz MP3s of
// 210 s each, all but two played by the background music, two as chimes. The sources are one
// encoding with a different ID3v1 tag appended to each copy, so their digests differ and their
// audio does not; the fixture's descriptions of the copies are derived from one real
// inspection, which the writer checks against a second one. Needs `lame`.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Fixtures/PackageFixtures.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti::bench {

namespace fs = std::filesystem;

inline constexpr std::int64_t sourceSeconds = 210;
inline constexpr std::int64_t rate = 48000;
inline constexpr int chimeCount = 2;

// One 320 kbps encoding of a slowly changing tone mix, piped into lame as raw PCM.
inline fs::path encodeBase(const fs::path& workDirectory) {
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
inline fixtures::PackageMP3 tagged(const fs::path& workDirectory, const fs::path& base, const fixtures::PackageMP3& described, int index) {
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

// `adjust` may change the package's documents before it is written.
inline Package writePackage(const fs::path& workDirectory, std::int64_t packageMegabytes,
                            const std::function<void(fixtures::CompactCompletePackage&)>& adjust = {}) {
    const fs::path base = encodeBase(workDirectory);
    const fixtures::PackageMP3 described = fixtures::PackageMP3::of(base);
    const std::int64_t sourceBytes = described.bytes + 128;
    const int count = static_cast<int>(std::max<std::int64_t>(chimeCount + 1, packageMegabytes * (1 << 20) / sourceBytes));
    if (count > 128 + chimeCount) throw std::runtime_error("at most 130 sources of 210 s fit one package");

    std::vector<fixtures::PackageMP3> sources;
    for (int i = 0; i < count; ++i) sources.push_back(tagged(workDirectory, base, described, i));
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
    if (adjust) adjust(package);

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

// Seconds of `cp -r tree copy` plus `sha256sum` of the copied files (`files` lie below `tree`);
// the copy is removed afterwards.
inline double copyAndSha256sumSeconds(const fs::path& tree, const std::vector<std::string>& files, const fs::path& copy) {
    std::vector<std::string> copied;
    for (const std::string& file : files) copied.push_back((copy / fs::path(file).lexically_relative(tree)).string());
    const double seconds = secondsOf([&] {
        runProgram({"cp", "-r", tree.string(), copy.string()});
        runSha256sum(copied);
    });
    fs::remove_all(copy);
    return seconds;
}

// The worker count of a benchmark run on a worker pool: its argument, 0 for one per online core.
inline std::size_t workersOf(const benchmark::State& state) {
    return state.range(0) == 0 ? WorkerPool::onlineCores() : static_cast<std::size_t>(state.range(0));
}

// For a run on a worker pool of `workers`: records its seconds in `secondsByWorkers`, sets the
// "workers" and "cores" counters and, once a one-worker run is known, the speed-up over it
// ("speed_up", printed with its goal: at least 0.7 x the worker count, up to 8).
inline void reportWorkers(benchmark::State& state, std::map<std::size_t, double>& secondsByWorkers,
                          std::size_t workers, double seconds) {
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["cores"] = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
    secondsByWorkers[workers] = seconds;
    if (workers == 1 || !secondsByWorkers.contains(1)) return;
    const double speedUp = secondsByWorkers[1] / seconds;
    state.counters["speed_up"] = speedUp;
    std::printf("  speed-up over 1 worker: %.2f with %zu workers (goal at least %.1f)\n", speedUp, workers,
                0.7 * static_cast<double>(std::min<std::size_t>(workers, 8)));
}

}  // namespace sorvanti::bench
