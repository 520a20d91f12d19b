// The launcher's player digest (binaryIdentity) of a 64 MiB executable-like file against
// `sha256sum` on the same file in the same run; the "ratio" counter is our time over
// sha256sum's (goal: at most 1.2).
#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/PrivateFiles.h"

#include "BenchmarkSupport.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorvanti {
namespace {

using bench::secondsOf;

// Has to be a whole number of MiB, since the constructor writes 1 MiB blocks and would otherwise
// overshoot the size used for the throughput. The summary in main spells out 64 MiB as text, so a
// change of the constant must be carried over there.
constexpr std::size_t fileSize = maximumPlayerBytes;

std::string benchmarkFile;
// Filled by the warm-up run of sha256sum. It is both the digest handed to binaryIdentity and the
// value that later sha256sum runs must repeat.
std::string benchmarkDigest;
// Stays empty when the benchmark is filtered out or skipped with an error, and main then prints no
// summary.
std::optional<double> lastRatio;

// A private directory with a private 0700 file of pseudo-random bytes, removed at the end.
class ExecutableFile {
public:
    ExecutableFile() {
        // mkdtemp writes the real name over the X characters, so this string is modified in place.
        std::string pattern = "/tmp/startup-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = pattern;
        path_ = directory_ + "/player";
        // The umask can strip bits from the mode given here, which is why chmod sets 0700 again
        // once the content is written. O_EXCL refuses a file that already exists.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        if (fd < 0) throw std::runtime_error("cannot create " + path_);
        std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
        // A fixed, non-zero seed gives the same bytes in each run; from zero the xorshift steps
        // would produce zeros only.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t written = 0; written < fileSize; written += block.size() * sizeof(std::uint64_t)) {
            for (std::uint64_t& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            const char* data = reinterpret_cast<const char*>(block.data());
            std::size_t bytes = block.size() * sizeof(std::uint64_t);
            // Continues after a short write until the whole block is out; an interrupted call is
            // repeated with the same range.
            for (std::size_t done = 0; done < bytes;) {
                ssize_t n = ::write(fd, data + done, bytes - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::close(fd);
                    throw std::runtime_error("cannot write " + path_);
                }
                done += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
        ::chmod(path_.c_str(), 0700);
    }
    ~ExecutableFile() {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    // Two objects sharing one directory would each try to remove it.
    ExecutableFile(const ExecutableFile&) = delete;
    ExecutableFile& operator=(const ExecutableFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

void BM_BinaryIdentityVersusSha256sum(benchmark::State& state) {
    double ours = 0;
    double reference = 0;
    try {
        // Warm the page cache so both read memory, not the disk.
        benchmarkDigest = bench::sha256sumDigest(benchmarkFile);
        for (auto _ : state) {
            // The expected digest was computed before the loop, so this lambda times
            // binaryIdentity alone. DoNotOptimize keeps its result from being discarded as unused.
            double t = secondsOf([&] { benchmark::DoNotOptimize(binaryIdentity(benchmarkFile, benchmarkDigest)); });
            state.SetIterationTime(t);
            ours += t;
            std::string theirs;
            reference += secondsOf([&] { theirs = bench::sha256sumDigest(benchmarkFile); });
            // A different digest means the file did not stay the same during the run, and the two
            // times would no longer describe equal work.
            if (theirs != benchmarkDigest) {
                state.SkipWithError("sha256sum changed its mind");
                return;
            }
        }
    } catch (const Failure& failure) {
        // A Failure is reported by its code. The temporary string lives until the call has
        // returned, so the pointer stays valid for it.
        state.SkipWithError(("binaryIdentity failed: " + failure.code).c_str());
        return;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileSize));
    // Lower is better here: 1.1 s for ours against 1.0 s for sha256sum gives 1.10, within the goal
    // of 1.20.
    lastRatio = ours / reference;
    state.counters["ratio"] = *lastRatio;
    state.counters["sha256sum_s"] = reference / static_cast<double>(state.iterations());
}
// Manual time limits the reported duration to binaryIdentity, although each iteration also runs
// sha256sum.
BENCHMARK(BM_BinaryIdentityVersusSha256sum)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Built after the argument check, so a bad command line writes no file, and alive until main
    // returns, because the benchmark refers to the file by path.
    sorvanti::ExecutableFile file;
    sorvanti::benchmarkFile = file.path();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sorvanti::lastRatio) {
        std::printf("binaryIdentity of 64 MiB: our time / sha256sum time = %.2f (goal <= 1.20)\n", *sorvanti::lastRatio);
    }
    return 0;
}
