// One evidence update of the rolling chime ledger owner with a full window: 32 taken chimes, each
// with its evidence bridge, and a feed drain of 64 render batches (8 track events and another
// command's chime event each) observed through its end. Goal: < 1 ms per update.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "BenchmarkSupport.h"
#include "JournalBenchmarkSupport.h"
#include "SorvantiPlaybackLogging/RollingChimeLedgerOwner.h"

namespace sorvanti {
namespace {

const JournalIdentity identity{"hotel-bench", "device-bench"};
const UUID runID(UUID::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
// Goes into the output and each feed snapshot, as epochID goes into the output, the chimes' spans
// and the clock observation, so that these all refer to one output.
const UUID producerID(UUID::Bytes{7, 7, 7, 7, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
const UUID epochID(UUID::Bytes{9, 9, 9, 9, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
constexpr int chimes = 32;
constexpr int batches = 64;
constexpr std::int64_t batchFrames = 16;
// Far ahead of every frame the benchmark renders, so that the chimes stay pending.
constexpr std::int64_t firstFadeStart = std::int64_t{1} << 40;

std::optional<double> updateMicroseconds;

// CPU time of the calling thread only: time spent preempted and work done on other threads stay
// out of the difference.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Chime `index` of 2030-01-02 at 12:00 plus `index` minutes, on the owner's frame grid.
ChimeAdmissionRequest chime(int index) {
    const UUID rule = UUID::derived("bench-rule-" + std::to_string(index));
    ChimeOccurrence occurrence(identity.hotelID, rule, "2030-01-02", 43200 + 60 * index, std::string(64, 'a'),
                               std::string(64, 'b'), 96000, 48000, 48000);
    // One minute is 2880000 frames at 48000 a second, so the frame step matches the occurrence's
    // 60 s step: chime 1 is at 43260 s and starts its fade 2880000 frames after chime 0.
    return {std::move(occurrence), 0, UUID::random(), {epochID, 1, firstFadeStart + 2880000LL * index}};
}

// The owner with every chime admitted and taken, bound to one output.
class Window {
public:
    Window()
        : owner_(directory_.path() / "chime-journal", identity, runID, ChimeObservationMode::offlineTest, chimes,
                 JournalLimits(1000000, 1073741824, 2147483648, 0), [] { return 1893456000.0; }, queue_) {
        owner_.evidenceBegan(output_);
        for (int i = 0; i < chimes; ++i) {
            const auto request = chime(i);
            owner_.request(request);
            // An empty task on the serial queue returns only after the work queued before it, so
            // the request has been dealt with before its reservation is taken.
            queue_->sync([] {});
            if (!owner_.takeReservation(request.requestID)) throw std::runtime_error("no reservation");
        }
        // Built once, with zero frames and sequences that prepare() overwrites in place, so the
        // batches are not rebuilt for each update.
        for (int b = 0; b < batches; ++b) {
            PCMRenderEventBatch render(0, 0, std::vector<PCMTrackEvent>(8, PCMTrackEvent{PCMTrackEventKind::started,
                                                                                      PlaybackSource::a, "track",
                                                                                      0, std::nullopt}),
                                       {PCMChimeEvent{PCMChimeEventKind::started, "OTHER", "other", 0}});
            update_.feed->batches.push_back({1, 0, std::move(render)});
        }
    }

    // Fills the update with the next 64 batches and an observation of their end.
    void prepare() {
        // Sequences and frames run on across calls without gaps: the first call gives batches 0 to
        // 63 over frames 0 to 1024, the second starts at sequence 64 and frame 1024. Events sit on
        // the last frame before throughFrame, 15 in the first batch.
        for (auto& batch : update_.feed->batches) {
            batch.sequence = sequence_++;
            batch.render.fromFrame = produced_;
            produced_ += batchFrames;
            batch.render.throughFrame = produced_;
            for (auto& event : batch.render.events) event.frame = produced_ - 1;
            batch.render.chimeEvents.front().frame = produced_ - 1;
        }
        update_.feed->snapshot = PCMEventFeedSnapshot{.producerID = producerID,
                                                      .generation = 1,
                                                      .producedThroughFrame = produced_,
                                                      .nextSequence = sequence_,
                                                      .queuedBatches = batches};
        // Time follows the frames, not the real clock: 1024 frames make about 0.0213 s, added to
        // the same second that the owner's clock returns.
        const double seconds = static_cast<double>(produced_) / 48000;
        update_.observation = PlaybackClockObservation(1893456000 + seconds, seconds, produced_, epochID);
        update_.clockStatus = AudioEvidenceClockStatus::observed;
    }

    double update() {
        const double start = threadSeconds();
        owner_.evidenceUpdated(update_);
        return threadSeconds() - start;
    }

    const RollingChimeLedgerOwner& owner() const { return owner_; }

private:
    // Declaration order matters: owner_ is built from directory_ and queue_, and update_ from
    // output_. In reverse, owner_ is destroyed before the queue and the directory.
    bench::TemporaryDirectory directory_{"chime-evidence-bench"};
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("sorvanti.bench");
    AudioEvidenceOutput output_{producerID, epochID, 1, 0};
    RollingChimeLedgerOwner owner_;
    AudioEvidenceUpdate update_{.output = output_, .feed = PCMEventFeedDrain{}};
    std::uint64_t sequence_ = 0;
    std::int64_t produced_ = 0;
};

void BM_OwnerUpdateFullWindow(benchmark::State& state) {
    Window window;
    double total = 0;
    for (auto _ : state) {
        window.prepare();
        const double seconds = window.update();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    // update() returns only the time, so a failure the owner recorded is looked up here and marks
    // the run as an error.
    if (window.owner().failure()) state.SkipWithError(window.owner().failure()->c_str());
    updateMicroseconds = total / static_cast<double>(state.iterations()) * 1e6;
    state.counters["update_us"] = *updateMicroseconds;
}

BENCHMARK(BM_OwnerUpdateFullWindow)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    if (!sorvanti::bench::runBenchmarks(argc, argv)) return 1;
    // Empty when a filter left the benchmark out. The goal is only printed; a slower update still
    // returns 0.
    if (sorvanti::updateMicroseconds) {
        std::printf("owner update, 32 bridges, 64-batch drain: %.1f us of CPU per update (goal < 1000 us)\n",
                    *sorvanti::updateMicroseconds);
    }
    return 0;
}
