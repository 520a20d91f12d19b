// One chime admission as its worker performs it (open the chime journal, snapshot, register,
// reserve, close) on a chime journal of 100000 ledger revisions, next to a bare open and close of the same
// journal in the same run. Both run in turns so that a change of load on a shared disk falls on
// both alike. Goals: under 1 s per admission, and at most 1.2 times the bare open.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>

#include "BenchmarkSupport.h"
#include "JournalBenchmarkSupport.h"
#include "SorvantiPlaybackLogging/AsyncChimeAdmission.h"

namespace sorvanti {
namespace {

constexpr std::int64_t journalEvents = 100000;
constexpr int rounds = 20;

const JournalIdentity owner{"hotel-bench", "device-bench"};
const UUID run(UUID::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});

JournalLimits limits() { return JournalLimits(1000000, 1073741824, 2147483648, 0); }

ChimeOccurrence occurrenceOfRule(const UUID& rule, const std::string& date) {
    return ChimeOccurrence(owner.hotelID, rule, date, 43200, std::string(64, 'a'), std::string(64, 'b'), 96000, 48000,
                           48000);
}

// What a chime journal holds: ledger revisions, here registrations of earlier days' chimes.
JournalEvent registration(std::uint64_t index) {
    UUID::Bytes raw{0x52};
    for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
    raw[6] = 0x40;
    raw[8] = 0x80;
    const auto occurrence = occurrenceOfRule(UUID(raw), "2029-12-31");
    const ChimeLedgerRecord record{occurrence, 1, std::nullopt, occurrence.id(), ChimeLedgerState::registered,
                                   std::nullopt, "futureRegistration"};
    return JournalEvent(ChimeExecutionLedger::recordID(occurrence, 1), owner, run, JournalEventKind::diagnostic,
                        JournalEvidence::systemState, 1700000000000 + static_cast<std::int64_t>(index), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, record.encoded(), std::nullopt, std::nullopt);
}

// A new rule each time, so that every admission registers and reserves a fresh occurrence.
ChimeAdmissionRequest request(std::uint8_t rule, std::uint8_t generation) {
    const UUID ruleID(UUID::Bytes{0x51, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, generation, 0, rule});
    return ChimeAdmissionRequest{occurrenceOfRule(ruleID, "2030-01-02"), 0, UUID::random(),
                                 ChimeOutputSpan{run, 1, 480000}};
}

std::optional<double> admissionSeconds;
std::optional<double> openSeconds;

void BM_ChimeAdmissionAgainstBareOpen100k(benchmark::State& state) {
    bench::TemporaryDirectory temporary("chime-bench");
    const auto directory = temporary.path() / "chime-journal";
    bench::fillJournal(directory, owner, limits(), journalEvents, registration);
    const WallClockReader clock = [] { return 1893456000.0; };  // 2030-01-01T00:00:00Z
    std::uint8_t generation = 0;
    for (auto _ : state) {
        double admissionTotal = 0;
        double openTotal = 0;
        for (int round = 0; round < rounds; ++round) {
            openTotal += bench::secondsOf([&] { EventJournal(directory, owner, limits()).close(); });
            const auto next = request(static_cast<std::uint8_t>(round), generation);
            admissionTotal += bench::secondsOf([&] {
                EventJournal journal(directory, owner, limits());
                ChimeExecutionLedger ledger(journal);
                benchmark::DoNotOptimize(reserveFutureChime(ledger, next, run, clock));
                journal.close();
            });
        }
        ++generation;
        state.SetIterationTime(admissionTotal / rounds);
        admissionSeconds = admissionTotal / rounds;
        openSeconds = openTotal / rounds;
    }
    state.counters["admission_ms"] = *admissionSeconds * 1000;
    state.counters["open_ms"] = *openSeconds * 1000;
    state.counters["ratio"] = *admissionSeconds / *openSeconds;
}

BENCHMARK(BM_ChimeAdmissionAgainstBareOpen100k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    if (!sorvanti::bench::runBenchmarks(argc, argv)) return 1;
    if (sorvanti::admissionSeconds && sorvanti::openSeconds) {
        std::printf("chime admission %.1f ms, bare open %.1f ms, ratio %.3f (goals: < 1000 ms, <= 1.2)\n",
                    *sorvanti::admissionSeconds * 1000, *sorvanti::openSeconds * 1000,
                    *sorvanti::admissionSeconds / *sorvanti::openSeconds);
    }
    return 0;
}
