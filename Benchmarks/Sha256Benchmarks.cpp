// Streamed SHA-256 of a large file against `sha256sum` on the same file in the same run; the
// "ratio" counter is sha256sum's time over ours (goal: at least 0.9).
#include "SorvantiSupport/Sha256.h"

#include "BenchmarkSupport.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// 256 << 20 is 268,435,456 bytes, a whole multiple of the 1 MiB block that write() emits, so its
// loop ends at exactly this size after 256 blocks. BM_Sha256FileVersusSha256sum counts the same
// figure as processed bytes.
constexpr std::size_t fileSize = std::size_t{256} << 20;

// Set by main before the benchmarks run, because a registered benchmark function receives nothing
// but its state.
std::string benchmarkFile;
// Empty until a run has passed every digest comparison, so main prints its summary only when there
// is a figure to show. A later repetition overwrites the value.
std::optional<double> lastRatio;

// A temporary directory holding the benchmark file, removed when the program ends.
class TemporaryFile {
public:
    TemporaryFile() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string; afterwards it holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "sha256-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        }
        directory_ = pattern;
        path_ = (directory_ / "data").string();
        write();
    }
    ~TemporaryFile() {
        // The error_code overload reports failure without a filesystem_error, which would end the
        // program if it left a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    // A copy would name the same directory, and whichever object died first would delete the file
    // under the other.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    void write() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::runtime_error("cannot create " + path_);
        }
        // 1,048,576 bytes / 8 gives 131,072 words per block.
        std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
        // The seed is fixed, so each run hashes the same content. It must not be zero: the shift
        // and xor steps below would then yield zero for ever.
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t written = 0; written < fileSize;) {
            for (std::uint64_t& word : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            std::size_t bytes = block.size() * sizeof(std::uint64_t);
            const char* data = reinterpret_cast<const char*>(block.data());
            // write may accept fewer bytes than it was given; the next pass resumes at data +
            // done.
            for (std::size_t done = 0; done < bytes;) {
                ssize_t n = ::write(fd, data + done, bytes - done);
                // A signal interrupted the call before anything was written, so the same range is
                // tried again.
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                // Zero is treated as a failure too, since retrying on it could loop without
                // progress.
                if (n <= 0) {
                    ::close(fd);
                    throw std::runtime_error("cannot write " + path_);
                }
                done += static_cast<std::size_t>(n);
            }
            written += bytes;
        }
        ::close(fd);
    }

    std::filesystem::path directory_;
    std::string path_;
};

// Runs inside the timed lambda, so opening and closing the file count towards our time, as
// starting the process counts towards sha256sum's. O_NOFOLLOW makes the open fail when the last
// path component is a symbolic link.
std::string ourDigest(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    std::string hex = hexLower(sha256OfDescriptor(fd));
    ::close(fd);
    return hex;
}

void BM_Sha256FileVersusSha256sum(benchmark::State& state) {
    double ours = 0;
    double reference = 0;
    try {
        // Warm the page cache so both read memory, not the disk.
        bench::sha256sumDigest(benchmarkFile);
        // Both programs read the file in each iteration, so a change in machine load during the
        // run tends to touch both sums. The loop may be left early only after SkipWithError, as
        // both exits here do.
        for (auto _ : state) {
            std::string mine;
            std::string theirs;
            double t = secondsOf([&] { mine = ourDigest(benchmarkFile); });
            // Only our time is handed to the library; sha256sum's goes into its own sum and shows
            // up in the counters alone.
            state.SetIterationTime(t);
            ours += t;
            reference += secondsOf([&] { theirs = bench::sha256sumDigest(benchmarkFile); });
            // Returning here leaves lastRatio as it was, so a wrong digest cannot set a speed
            // figure.
            if (mine != theirs) {
                state.SkipWithError("digests differ from sha256sum");
                return;
            }
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fileSize));
    // Above 1 means ours is faster: 1.0 s for sha256sum against 0.8 s for ours gives 1.25. Both
    // are sums over the same iterations, so no averaging is needed.
    lastRatio = reference / ours;
    state.counters["ratio"] = *lastRatio;
    state.counters["sha256sum_s"] = reference / static_cast<double>(state.iterations());
}
// UseManualTime is what makes the library take the value from SetIterationTime; without it the
// sha256sum run would be counted as well.
BENCHMARK(BM_Sha256FileVersusSha256sum)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Sha256Memory(benchmark::State& state) {
    // Filled before the loop and therefore not timed. The size comes from the Arg values in the
    // registration below.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        // Keeps the optimizer from dropping a digest that nothing else reads.
        benchmark::DoNotOptimize(Sha256::digest(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Memory)->Arg(64)->Arg(4096)->Arg(262144);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Leaves before the 256 MiB file is written when an argument is unknown.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Has to outlive RunSpecifiedBenchmarks, because the benchmarks open the file by name; it is
    // deleted when main returns.
    sorvanti::TemporaryFile file;
    sorvanti::benchmarkFile = file.path();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sorvanti::lastRatio) {
        std::printf("SHA-256 of %zu MiB: sha256sum time / our time = %.2f (goal >= 0.90)\n",
                    sorvanti::fileSize >> 20, *sorvanti::lastRatio);
    }
    return 0;
}
