// A pin of a compact-complete release of about 1 GiB (`--megabytes=N` for another size) from a
// preparation inbox into a fresh preparation store, as a ratio to `cp -r` of the same release
// tree plus `sha256sum` of the copied files, in the same run (counter "ratio", goal: at most
// 2.5). The pin's phases are timed through its progress: the inbox's verification, the copy
// (every file synced), the copy's verification with the directory syncs and the rename, and the
// selection, which verifies the published version once more. Each verification hashes every
// file; only the inbox's decodes the MP3s (the later ones take its results for the same bytes),
// so the inbox's verification is the floor of the ratio. The copy phase is also given against
// the same reference ("copy_ratio"). The verifications run on a worker pool of one worker and of
// one per online core (argument 0); the second run reports its speed-up over the first (goal: at
// least 0.7 x the worker count, up to 8), with the core count and the machine's load averages.
// Needs `lame`, `cp` and `sha256sum`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "CompactCompleteBenchmarkPackage.h"
#include "Fixtures/PreparationInboxFixtures.h"
#include "Fixtures/ScopedWorkerPool.h"
#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Phase = CompactPreparationPhase;
using Clock = std::chrono::steady_clock;

std::int64_t megabytes = 1024;
fs::path work;
// The inbox of the package, written at first use; the pin's seconds by worker count.
struct Inbox {
    bench::Package package;
    fs::path root;
    std::vector<std::string> files;  // below the inbox's release tree
};
std::optional<Inbox> written;
std::map<std::size_t, double> pinSeconds;
const Identity identity{.deviceID = "bench-device", .hotelID = "hotel-tokyo", .serverURL = "https://sync.example.com"};

const Inbox& inboxOnce() {
    if (written) return *written;
    Inbox inbox{.package = bench::writePackage(work, megabytes), .root = work / "inbox", .files = {}};
    fs::create_directory(inbox.root);
    fs::permissions(inbox.root, fs::perms::owner_all, fs::perm_options::replace);
    fixtures::finishCompactCompleteInbox(inbox.root, identity, inbox.package.directory, inbox.package.id);
    const fs::path tree = inbox.root / "prepared" / inbox.package.id;
    for (const std::string& file : inbox.package.files) {
        inbox.files.push_back((tree / fs::path(file).lexically_relative(inbox.package.directory)).string());
    }
    return written.emplace(std::move(inbox));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void BM_PinVersusCopyAndSha256sum(benchmark::State& state) {
    const std::size_t workers = bench::workersOf(state);
    const testing::ScopedWorkerPool pool(workers);
    try {
        const Inbox& inbox = inboxOnce();
        const bench::Package& package = inbox.package;
        const fs::path tree = inbox.root / "prepared" / package.id;
        bench::runSha256sum(inbox.files);  // both sides start from the page cache

        double pin = 0, reference = 0, copyPhase = 0, inboxCheck = 0, copyCheck = 0, selecting = 0;
        int round = 0;
        for (auto _ : state) {
            const fs::path storeDirectory = work / ("store-" + std::to_string(++round));
            CompactCompletePreparationStore store(storeDirectory, identity.hotelID, identity.deviceID,
                                                  identity.serverURL);
            std::vector<std::pair<Phase, Clock::time_point>> marks;
            const Clock::time_point start = Clock::now();
            (void)store.pin(inbox.root, package.id, 0, [&](Phase phase) {
                if (phase != Phase::copying || marks.empty() || marks.back().first != Phase::copying) {
                    marks.emplace_back(phase, Clock::now());
                }
            });
            const Clock::time_point end = Clock::now();
            store.close();
            // verifying, copying, verifying, willPublish, didPublish, verifying, willSelect, didSelect
            if (marks.size() != 8) throw std::runtime_error("unexpected phases");
            const double seconds = secondsBetween(start, end);
            inboxCheck += secondsBetween(start, marks[1].second);
            copyPhase += secondsBetween(marks[1].second, marks[2].second);
            copyCheck += secondsBetween(marks[2].second, marks[4].second);
            selecting += secondsBetween(marks[4].second, end);
            pin += seconds;
            state.SetIterationTime(seconds);

            reference += bench::copyAndSha256sumSeconds(tree, inbox.files, work / ("cp-" + std::to_string(round)));
            fs::remove_all(storeDirectory);
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["reference_s"] = reference / n;
        state.counters["ratio"] = pin / reference;
        state.counters["copy_ratio"] = copyPhase / reference;
        std::printf("pin of %.0f MiB (%zu files) with %zu workers: %.2f s = inbox verification %.2f s + copy %.2f s"
                    " + copy verification and publication %.2f s + selection %.2f s; cp -r + sha256sum %.2f s;"
                    " ratio %.2f (goal: at most 2.5 on 8 cores), copy phase alone %.2f [%s]\n",
                    static_cast<double>(package.bytes) / (1 << 20), package.files.size(), workers, pin / n,
                    inboxCheck / n, copyPhase / n, copyCheck / n, selecting / n, reference / n, pin / reference,
                    copyPhase / reference, bench::machineLoad().c_str());
        bench::reportWorkers(state, pinSeconds, workers, pin / n);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_PinVersusCopyAndSha256sum)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::megabytes = sorvanti::bench::takeNumberOption(arguments, "--megabytes=", 1024);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    sorvanti::work = sorvanti::bench::makeWorkDirectory("preparation-store-bench");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(sorvanti::work, ignored);
    return 0;
}
