// The schema 2 migration of a 100000-event journal of about 60 MiB, end to end (content digests,
// file hashes, the verified backup copy, the script, the records), against three `sha256sum`
// passes over the same file in the same run. Goals: under 5 s, and at most 3 times the three
// sha256sum passes (the "ratio" counter).
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/SchemaMigration.h"

#include "BenchmarkSupport.h"
#include "Fixtures/JournalDatabaseGenerator.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace sorvanti {
namespace {

using bench::secondsOf;

constexpr std::size_t eventCount = 100000;
constexpr std::size_t bodyBytes = 500;

std::optional<double> lastSeconds;
std::optional<double> lastRatio;

// A lane whose journal holds the benchmark's events, with a pristine copy of the file that every
// iteration starts from. Removed at the end.
class BenchmarkLane {
public:
    BenchmarkLane() {
        std::string pattern = "/tmp/retention-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        testing::GeneratedJournal journal(base_ / "root" / "journal");
        journal.append(eventCount, bodyBytes);
        ::chmod((base_ / "root").c_str(), 0700);
        ::mkdir((base_ / "vault").c_str(), 0700);
        lane_ = Lane{"song", journal.directory().string(), (base_ / "vault").string(),
                     J::object({{"serverURL", J::string("https://management.example")},
                                {"hotelID", J::string("hotel-1")},
                                {"deviceID", J::string("device-1")},
                                {"streamID", J::string("3bf6a3c9-b52d-47a0-ab11-b8a675ae96c1")},
                                {"lane", J::string("song")}}),
                     journal.identity()};
        pristine_ = (base_ / "pristine.sqlite").string();
        std::filesystem::copy_file(lane_.databasePath(), pristine_);
    }
    ~BenchmarkLane() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    BenchmarkLane(const BenchmarkLane&) = delete;
    BenchmarkLane& operator=(const BenchmarkLane&) = delete;

    // Back to the unmigrated journal and an empty vault.
    void reset() const {
        for (const auto& entry : std::filesystem::directory_iterator(lane_.vault)) std::filesystem::remove(entry.path());
        std::filesystem::copy_file(pristine_, lane_.databasePath(), std::filesystem::copy_options::overwrite_existing);
        ::chmod(lane_.databasePath().c_str(), 0600);
    }

    const Lane& lane() const { return lane_; }
    const std::string& pristine() const { return pristine_; }

private:
    std::filesystem::path base_;
    Lane lane_;
    std::string pristine_;
};

BenchmarkLane* benchmarkLane = nullptr;

void BM_MigrationVersusThreeSha256sumPasses(benchmark::State& state) {
    const BenchmarkLane& site = *benchmarkLane;
    const std::string file = site.pristine();
    double ours = 0;
    double reference = 0;
    try {
        bench::runSha256sum({file});  // warms the page cache for both sides
        for (auto _ : state) {
            site.reset();
            J result;
            const double t = secondsOf([&] {
                result = site.lane().owned(true, [&](Database& database) { return prepareSchema(site.lane(), database); });
            });
            if (*result.find("state") != J::string("prepared")) {
                state.SkipWithError("the journal was not migrated");
                return;
            }
            state.SetIterationTime(t);
            ours += t;
            reference += secondsOf([&] { bench::runSha256sum({file, file, file}); });
        }
    } catch (const Failure& failure) {
        state.SkipWithError(("migration failed: " + failure.code).c_str());
        return;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    lastSeconds = ours / iterations;
    lastRatio = ours / reference;
    state.counters["ratio"] = *lastRatio;
    state.counters["sha256sum_x3_s"] = reference / iterations;
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(file)) / 1048576.0;
}
BENCHMARK(BM_MigrationVersusThreeSha256sumPasses)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    sorvanti::BenchmarkLane lane;
    sorvanti::benchmarkLane = &lane;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sorvanti::lastRatio) {
        std::printf("schema 2 migration of 100000 events: %.2f s (goal < 5), our time / three sha256sum passes = %.2f "
                    "(goal <= 3.00)\n",
                    *sorvanti::lastSeconds, *sorvanti::lastRatio);
    }
    return 0;
}
