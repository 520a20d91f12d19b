// The journal against a bare SQLite loop on the same file system in the same run:
// - appends: 1000 durable batches of 64 events; "ratio" is the bare loop's time over the
//   journal's (goal: at least 0.8);
// - open: opening a journal of 100000 events (quick_check included) next to a bare open.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "JournalBenchmarkSupport.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiSupport/Sqlite.h"

namespace sorvanti {
namespace {

constexpr int batches = 1000;
constexpr int batchSize = 64;
constexpr std::int64_t largeJournalEvents = 100000;

const JournalIdentity owner{"hotel-bench", "device-bench"};

// Filling, appending and reopening all use these same limits.
JournalLimits limits() { return JournalLimits(1000000, 1073741824, 2147483648, 0); }

// Builds the same event for the same index on each call, with no clock or random source involved,
// so runs are comparable.
JournalEvent eventNumber(std::uint64_t index) {
    UUID::Bytes raw{};
    // The index goes into the last eight bytes, highest byte first: 258 gives raw[14] = 1 and
    // raw[15] = 2. Ids therefore rise with the index, and inserts reach the unique id index in
    // order.
    for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
    // These two bytes mark a version 4 UUID. The second replaces the top byte of the index, so ids
    // stay distinct for indexes below 2^56.
    raw[6] = 0x40;
    raw[8] = 0x80;
    const UUID run(UUID::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
    return JournalEvent(UUID(raw), owner, run, JournalEventKind::trackStarted, JournalEvidence::generatedAudio,
                        1700000000000 + static_cast<std::int64_t>(index), static_cast<std::int64_t>(index) * 48000,
                        std::nullopt, JournalLane::a, "asset-" + std::to_string(index % 97), "", std::nullopt,
                        std::nullopt);
}

std::vector<std::vector<JournalEvent>> makeBatches() {
    std::vector<std::vector<JournalEvent>> result(batches);
    for (int b = 0; b < batches; ++b) {
        // Numbering runs on across batches: batch 2, event 3 is index 131. All 64000 ids differ,
        // as the UNIQUE column requires.
        for (int i = 0; i < batchSize; ++i) result[b].push_back(eventNumber(static_cast<std::uint64_t>(b * batchSize + i)));
    }
    return result;
}

// Set only when the append benchmark runs. main checks both, since a filter may have left that
// benchmark out.
std::optional<double> journalSeconds;
std::optional<double> bareSeconds;

double elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same rows through a plain connection: same pragmas, same schema, prepared statements,
// bodies encoded beforehand, no checks.
class BareLoop {
public:
    explicit BareLoop(const std::filesystem::path& path)
        : db_(SqliteConnection::open(path.string(), SqliteConnection::Mode::readWriteCreate)) {
        // The path must not hold a database yet, as CREATE TABLE would fail. DELETE mode with
        // synchronous=EXTRA makes each commit wait for the disk, which is the cost being compared.
        db_.exec("PRAGMA trusted_schema=OFF; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-1024; PRAGMA mmap_size=0;"
                 "PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA; PRAGMA fullfsync=ON;"
                 "CREATE TABLE events(sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
                 " body BLOB NOT NULL CHECK(length(body)<=8192), acknowledged INTEGER NOT NULL DEFAULT 0"
                 " CHECK(acknowledged IN (0,1)));"
                 "CREATE INDEX events_pending ON events(acknowledged, sequence);");
        // Prepared only now because SQLite compiles a statement against existing tables.
        insert_ = db_.prepare("INSERT INTO events(id,body) VALUES(?,?)");
    }
    void append(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& rows) {
        // One transaction per batch means one durable commit for 64 rows. IMMEDIATE takes the
        // write lock at the start and not at the first insert.
        db_.exec("BEGIN IMMEDIATE");
        for (const auto& [id, body] : rows) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert_.reset();
            insert_.bindText(1, id);
            insert_.bindBlob(2, body);
            insert_.run();
        }
        db_.exec("COMMIT");
    }

private:
    SqliteConnection db_;
    // Declared after the connection so that it is destroyed first, while the connection is still
    // open.
    SqliteStatement insert_;
};

// Both loops run in turns of 100 batches on one file system, so that a change of load on a
// shared disk falls on both alike; each side's time is the sum of its turns.
void BM_JournalAgainstBareAppend(benchmark::State& state) {
    const auto events = makeBatches();
    std::vector<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> rows(events.size());
    for (std::size_t b = 0; b < events.size(); ++b) {
        // Encoding happens before any timing, so the bare loop's time is SQLite work alone.
        for (const auto& event : events[b]) rows[b].emplace_back(event.id.uppercaseString(), event.encoded());
    }
    for (auto _ : state) {
        // Declared first, so the directory is removed last, after the journal and the bare
        // connection have closed their files.
        bench::TemporaryDirectory temporary;
        EventJournal journal(temporary.path() / "journal", owner, limits());
        BareLoop bare(temporary.path() / "bare.sqlite");
        double journalTotal = 0;
        double bareTotal = 0;
        // Must divide the batch count evenly, or the last turn would index past the end. 1000
        // batches make ten turns for each side.
        constexpr int turn = 100;
        for (int first = 0; first < batches; first += turn) {
            auto start = std::chrono::steady_clock::now();
            for (int b = first; b < first + turn; ++b) benchmark::DoNotOptimize(journal.append(events[b]));
            journalTotal += elapsedSince(start);
            start = std::chrono::steady_clock::now();
            for (int b = first; b < first + turn; ++b) bare.append(rows[b]);
            bareTotal += elapsedSince(start);
        }
        // Only the journal's share is reported as the iteration time; the bare loop's appears in
        // the counters.
        state.SetIterationTime(journalTotal);
        journalSeconds = journalTotal;
        bareSeconds = bareTotal;
    }
    state.counters["journal_ms"] = *journalSeconds * 1000;
    state.counters["bare_ms"] = *bareSeconds * 1000;
    // Above 1 the journal is the faster side. A bare time of 4 s against 5 s for the journal gives
    // 0.8, just meeting the goal.
    state.counters["ratio"] = *bareSeconds / *journalSeconds;
}

// A closed journal of 100000 events, written in bulk without durable commits.
class LargeJournal {
public:
    // The temporary directory member is already built when this body runs, so directory() can be
    // used here.
    LargeJournal() { bench::fillJournal(directory(), owner, limits(), largeJournalEvents, eventNumber); }
    std::filesystem::path directory() const { return temporary_.path() / "journal"; }

private:
    bench::TemporaryDirectory temporary_;
};

LargeJournal& largeJournal() {
    // Built on first use and shared by both open benchmarks, so the 100000 events are written
    // once, and not at all if neither runs. It is removed at program exit.
    static LargeJournal journal;
    return journal;
}

void BM_JournalOpen100k(benchmark::State& state) {
    // Fetched before the loop to keep the bulk fill out of the measured time.
    auto& large = largeJournal();
    for (auto _ : state) {
        // The journal goes out of scope in each iteration, so closing it is timed along with
        // opening it.
        EventJournal journal(large.directory(), owner, limits());
        benchmark::DoNotOptimize(journal.compressedSchema());
    }
}

void BM_BareOpen100k(benchmark::State& state) {
    auto& large = largeJournal();
    const auto path = (large.directory() / "events.sqlite").string();
    for (auto _ : state) {
        auto db = SqliteConnection::open(path, SqliteConnection::Mode::readWriteCreate);
        // SQLite reads the file lazily, so without a query the open would hardly touch it.
        benchmark::DoNotOptimize(db.queryInt64("PRAGMA user_version"));
    }
}

// One iteration already covers all 64000 events on both sides. The open benchmarks leave the
// iteration count to the library.
BENCHMARK(BM_JournalAgainstBareAppend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalOpen100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpen100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    if (!sorvanti::bench::runBenchmarks(argc, argv)) return 1;
    // The ratio is only printed: missing the goal does not change the exit status.
    if (sorvanti::journalSeconds && sorvanti::bareSeconds) {
        std::printf("append ratio (bare sqlite / journal): %.3f (goal >= 0.8)\n",
                    *sorvanti::bareSeconds / *sorvanti::journalSeconds);
    }
    return 0;
}
