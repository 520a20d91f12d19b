// A pin of a compact-complete release of about 1 GiB (`--megabytes=N` for another size) from a
// preparation inbox into a fresh preparation store, as a ratio to `cp -r` of the same release
// tree plus `sha256sum` of the copied files, in the same run (counter "ratio", goal: at most
// 2.5). The pin's phases are timed through its progress: the inbox's verification, the copy
// (every file synced), the copy's verification with the directory syncs and the rename, and the
// selection, which verifies the published version once more. Each verification hashes every
// file; only the inbox's decodes the MP3s (the later ones take its results for the same bytes),
// so the inbox's verification is the floor of the ratio. The copy phase is also given against
// the same reference ("copy_ratio"). Needs `lame`, `cp` and `sha256sum`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "CompactCompleteBenchmarkPackage.h"
#include "Fixtures/PreparationInboxFixtures.h"
#include "SorvantiDelivery/Deployment/CompactCompletePreparationStore.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Phase = CompactPreparationPhase;
using Clock = std::chrono::steady_clock;

std::int64_t megabytes = 1024;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void BM_PinVersusCopyAndSha256sum(benchmark::State& state) {
    const fs::path work = bench::makeWorkDirectory("preparation-store-bench");
    try {
        const Identity identity{.deviceID = "bench-device", .hotelID = "hotel-tokyo",
                                .serverURL = "https://sync.example.com"};
        const bench::Package package = bench::writePackage(work, megabytes);
        const fs::path inbox = work / "inbox";
        fs::create_directory(inbox);
        fs::permissions(inbox, fs::perms::owner_all, fs::perm_options::replace);
        fixtures::finishCompactCompleteInbox(inbox, identity, package.directory, package.id);
        const fs::path tree = inbox / "prepared" / package.id;
        std::vector<std::string> files;
        for (const std::string& file : package.files) files.push_back((tree / fs::path(file).lexically_relative(package.directory)).string());
        bench::runSha256sum(files);  // both sides start from the page cache

        double pin = 0, reference = 0, copyPhase = 0, inboxCheck = 0, copyCheck = 0, selecting = 0;
        int round = 0;
        for (auto _ : state) {
            const fs::path storeDirectory = work / ("store-" + std::to_string(++round));
            CompactCompletePreparationStore store(storeDirectory, identity.hotelID, identity.deviceID,
                                                  identity.serverURL);
            std::vector<std::pair<Phase, Clock::time_point>> marks;
            const Clock::time_point start = Clock::now();
            (void)store.pin(inbox, package.id, 0, [&](Phase phase) {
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

            const fs::path copy = work / ("cp-" + std::to_string(round));
            std::vector<std::string> copied;
            for (const std::string& file : files) copied.push_back((copy / fs::path(file).lexically_relative(tree)).string());
            reference += bench::secondsOf([&] {
                bench::runProgram({"cp", "-r", tree.string(), copy.string()});
                bench::runSha256sum(copied);
            });
            fs::remove_all(copy);
            fs::remove_all(storeDirectory);
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["reference_s"] = reference / n;
        state.counters["ratio"] = pin / reference;
        state.counters["copy_ratio"] = copyPhase / reference;
        std::printf("pin of %.0f MiB (%zu files): %.2f s = inbox verification %.2f s + copy %.2f s + copy "
                    "verification and publication %.2f s + selection %.2f s; cp -r + sha256sum %.2f s; "
                    "ratio %.2f (goal: at most 2.5), copy phase alone %.2f\n",
                    static_cast<double>(package.bytes) / (1 << 20), package.files.size(), pin / n, inboxCheck / n,
                    copyPhase / n, copyCheck / n, selecting / n, reference / n, pin / reference, copyPhase / reference);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
}
BENCHMARK(BM_PinVersusCopyAndSha256sum)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    sorvanti::megabytes = sorvanti::bench::takeNumberOption(arguments, "--megabytes=", 1024);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
