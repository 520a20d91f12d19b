// One run of body compaction (Lane::maintain) as the maintenance worker makes it at each start:
// the proofs of the vault's head, of the compaction progress and of the next batch (three
// different archives), the read-only checks, and the compaction of a full batch (64 events of
// 1024 bytes) in one durable transaction, then the durable progress file. Goal: under 100 ms,
// the worker's whole budget being 5 s including its process start.
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/MaintenancePlan.h"

#include "BenchmarkSupport.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace sorvanti {
namespace {

using bench::secondsOf;

constexpr std::size_t bodyBytes = 1024;

std::optional<double> lastSeconds;

// A lane whose vault holds three chained archives of 64 events and whose journal has had the
// first one compacted, so that the measured run proves head, progress and batch separately.
// Every iteration starts from the saved journal file and progress file.
class BenchmarkLane {
public:
    BenchmarkLane() : fixture_(scratch_.path()) {
        fixture_.journal.append(192, bodyBytes);
        fixture_.archive(1, 64);
        fixture_.archive(65, 128);
        fixture_.archive(129, 192);
        fixture_.journal.migrateToSchema2();
        fixture_.lane.maintain();
        pristine_ = (scratch_ / "pristine.sqlite").string();
        std::filesystem::copy_file(fixture_.lane.databasePath(), pristine_);
        progress_ = fixture_.vault.read("maintenance-current.json");
    }

    void reset() const {
        std::filesystem::copy_file(pristine_, fixture_.lane.databasePath(),
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(fixture_.lane.databasePath().c_str(), 0600);
        fixture_.vault.write("maintenance-current.json", progress_);
    }

    const Lane& lane() const { return fixture_.lane; }

private:
    testing::ScratchDirectory scratch_{"maintenance-bench"};
    testing::RetentionLaneFixture fixture_;
    std::string pristine_;
    std::string progress_;
};

BenchmarkLane* benchmarkLane = nullptr;

void BM_MaintainOneBatch(benchmark::State& state) {
    const BenchmarkLane& site = *benchmarkLane;
    double total = 0;
    try {
        for (auto _ : state) {
            site.reset();
            J summary;
            const double t = secondsOf([&] { summary = site.lane().maintain(); });
            if (*summary.find("compactedEvents") != J::number(64) || *summary.find("throughSequence") != J::number(128)) {
                state.SkipWithError(("unexpected summary " + summary.text()).c_str());
                return;
            }
            state.SetIterationTime(t);
            total += t;
        }
    } catch (const Failure& failure) {
        state.SkipWithError(("maintain failed: " + failure.code).c_str());
        return;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    lastSeconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * static_cast<std::int64_t>(bodyBytes));
}
BENCHMARK(BM_MaintainOneBatch)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    sorvanti::BenchmarkLane lane;
    sorvanti::benchmarkLane = &lane;
    if (!sorvanti::bench::runBenchmarks(argc, argv)) return 1;
    if (sorvanti::lastSeconds) {
        std::printf("Lane::maintain of one 64-event batch with three proofs: %.1f ms (goal < 100 ms)\n",
                    *sorvanti::lastSeconds * 1000.0);
    }
    return 0;
}
