// The 48 kHz preparation of a one-hour 44.1 kHz stereo MP3: `prepare` (decode, resample, two
// digests), decoding alone and resampling alone, each as a real-time factor ("x_realtime"), and
// libsoxr's high-quality 44.1-to-48 kHz conversion of the same input in the same run as the
// resampler's reference ("ratio_vs_soxr_hq" = soxr's time over ours). Goals: prepare >= 150x
// real time; the resampler at least as fast as soxr HQ (ratio >= 1); `prepare` at least 0.8 of
// the bound that decoding and resampling alone set ("fraction_of_bound" = the decode-only plus
// the resample-only time over prepare's time; both read in blocks of 4096 frames, as prepare
// does). The machine is shared, so the factors are computed from the thread's CPU time;
// "x_realtime_wall" gives the wall-clock factor beside it.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "SorvantiAudio/Assets/MP3PCMSource.h"
#include "SorvantiAudio/Assets/PreparedMP3Asset.h"
#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiAudio/Assets/Rational48kPCMSource.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

constexpr std::int64_t rate = 44100;
constexpr std::int64_t seconds = 3600;
constexpr std::int64_t frames = rate * seconds;
constexpr double audioSeconds = static_cast<double>(seconds);

// A one-hour stereo MP3 encoded by lame from a generated tone mix piped in as raw PCM; the
// directory is removed when the program ends.
class OneHourMP3 {
public:
    OneHourMP3() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mp3-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        directory_ = pattern;
        path_ = directory_ + "/hour.mp3";
        std::string command = "lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m j -b 160 - '" + path_ + "'";
        FILE* pipe = ::popen(command.c_str(), "w");
        if (pipe == nullptr) throw std::runtime_error("lame");
        std::vector<std::int16_t> block(2 * 44100);
        for (std::int64_t start = 0; start < frames; start += 44100) {
            for (std::int64_t i = 0; i < 44100; ++i) {
                double t = static_cast<double>(start + i) / 44100.0;
                double slow = 0.5 + 0.4 * std::sin(2 * M_PI * 0.01 * t);
                block[static_cast<std::size_t>(2 * i)] = static_cast<std::int16_t>(12000 * slow * std::sin(2 * M_PI * 440 * t));
                block[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 663 * t) + 3000 * std::sin(2 * M_PI * 5001 * t));
            }
            std::fwrite(block.data(), sizeof(std::int16_t), block.size(), pipe);
        }
        if (::pclose(pipe) != 0) throw std::runtime_error("lame failed");
        ::chmod(path_.c_str(), 0600);
    }
    ~OneHourMP3() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

OneHourMP3& hour() {
    static OneHourMP3 file;
    return file;
}

const PreparedMP3Asset& nativeAsset() {
    static PreparedMP3Asset asset =
        PreparedMP3Asset::inspect(hour().path(), sha256HexOfFile(hour().path()), 134217728, 3600);
    return asset;
}

// The first 2^20 decoded frames of the hour, served cyclically for a whole hour: the resampler
// and soxr see the same music without decoding it again.
class LoopedSource final : public PCMFrameSource {
public:
    LoopedSource() {
        auto decoder = nativeAsset().makeSource();
        for (std::int64_t i = 0; i < loop; ++i) table_.push_back(decoder->frame(i));
    }
    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return rate; }
    std::int64_t frameCount() const override { return frames; }
    StereoFrame frame(std::int64_t at) const override { return table_[static_cast<std::size_t>(at & (loop - 1))]; }
    void readFrames(std::int64_t start, std::span<StereoFrame> out) const override {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = frame(start + static_cast<std::int64_t>(i));
    }
    const std::vector<StereoFrame>& table() const { return table_; }

private:
    static constexpr std::int64_t loop = 1 << 20;
    std::string id_ = "looped";
    std::vector<StereoFrame> table_;
};

std::shared_ptr<LoopedSource> looped() {
    static auto source = std::make_shared<LoopedSource>();
    return source;
}

// Keeps every frame alive without a floating-point dependency chain of its own (a running float
// sum would cost a 4-cycle add per frame on the measured path).
std::uint32_t sampleBits(StereoFrame frame) {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::memcpy(&left, &frame.left, 4);
    std::memcpy(&right, &frame.right, 4);
    return left ^ right;
}

std::optional<double> soxrSeconds;
std::optional<double> resamplerSeconds;
std::optional<double> decodeSeconds;

// Every frame of the source read in blocks of 4096, the way prepare reads them.
std::uint32_t readAll(const PCMFrameSource& source) {
    std::vector<StereoFrame> block(4096);
    std::uint32_t bits = 0;
    for (std::int64_t start = 0; start < source.frameCount(); start += 4096) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(4096, source.frameCount() - start));
        source.readFrames(start, std::span<StereoFrame>(block.data(), count));
        for (std::size_t i = 0; i < count; ++i) bits ^= sampleBits(block[i]);
    }
    return bits;
}

// Thread CPU time and wall time of one measured run.
struct Stopwatch {
    static double cpuNow() {
        timespec ts {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    double cpuStart = cpuNow();
    std::chrono::steady_clock::time_point wallStart = std::chrono::steady_clock::now();

    // Records both factors and returns the CPU seconds.
    double stop(benchmark::State& state) const {
        double cpu = cpuNow() - cpuStart;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        state.SetIterationTime(cpu);
        state.counters["x_realtime"] = audioSeconds / cpu;
        state.counters["x_realtime_wall"] = audioSeconds / wall;
        return cpu;
    }
};

void BM_PrepareOneHour(benchmark::State& state) {
    const PreparedMP3Asset& asset = nativeAsset();
    for (auto _ : state) {
        Stopwatch watch;
        PreparedPlaybackMP3Asset prepared = PreparedPlaybackMP3Asset::prepare(asset);
        benchmark::DoNotOptimize(prepared.inspection().frames);
        const double elapsed = watch.stop(state);
        if (decodeSeconds && resamplerSeconds) {
            state.counters["fraction_of_bound"] = (*decodeSeconds + *resamplerSeconds) / elapsed;
        }
    }
}

void BM_DecodeOnlyOneHour(benchmark::State& state) {
    const PreparedMP3Asset& asset = nativeAsset();
    for (auto _ : state) {
        Stopwatch watch;
        auto source = asset.makeSource();
        benchmark::DoNotOptimize(readAll(*source));
        decodeSeconds = watch.stop(state);
    }
}

void BM_ResampleOnlyOneHour(benchmark::State& state) {
    auto input = looped();
    for (auto _ : state) {
        Stopwatch watch;
        Rational48kPCMSource resampled(input);
        benchmark::DoNotOptimize(readAll(resampled));
        double elapsed = watch.stop(state);
        resamplerSeconds = elapsed;
        if (soxrSeconds) state.counters["ratio_vs_soxr_hq"] = *soxrSeconds / elapsed;
    }
}

void BM_SoxrHighQualityOneHour(benchmark::State& state) {
    auto input = looped();
    std::vector<float> in(2 * 4096);
    std::vector<float> out(2 * 4600);
    for (auto _ : state) {
        Stopwatch watch;
        soxr_error_t error = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_t soxr = soxr_create(44100, 48000, 2, &error, &io, &quality, nullptr);
        if (error != nullptr) {
            state.SkipWithError("soxr_create");
            return;
        }
        float sum = 0;
        std::size_t produced = 0;
        for (std::int64_t startFrame = 0; startFrame < frames; startFrame += 4096) {
            std::int64_t count = std::min<std::int64_t>(4096, frames - startFrame);
            for (std::int64_t i = 0; i < count; ++i) {
                StereoFrame f = input->table()[static_cast<std::size_t>((startFrame + i) & ((1 << 20) - 1))];
                in[static_cast<std::size_t>(2 * i)] = f.left;
                in[static_cast<std::size_t>(2 * i + 1)] = f.right;
            }
            std::size_t used = 0;
            std::size_t done = 0;
            soxr_process(soxr, in.data(), static_cast<std::size_t>(count), &used, out.data(), 4600, &done);
            produced += done;
            sum += done > 0 ? out[0] : 0.0f;
        }
        std::size_t done = 0;
        do {
            soxr_process(soxr, nullptr, 0, nullptr, out.data(), 4600, &done);
            produced += done;
        } while (done > 0);
        soxr_delete(soxr);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(produced);
        double elapsed = watch.stop(state);
        soxrSeconds = elapsed;
        if (resamplerSeconds) state.counters["ratio_vs_soxr_hq"] = elapsed / *resamplerSeconds;
    }
}

BENCHMARK(BM_SoxrHighQualityOneHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ResampleOnlyOneHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DecodeOnlyOneHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PrepareOneHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvanti

BENCHMARK_MAIN();
