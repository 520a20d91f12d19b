// The daily chime controller in steady state: 32 daily chime rules, an output playing on a
// scripted plan transport, one tick per 5 ms runtime pass with nothing due, the plan renewed
// every 50 s of output on its rolling horizon.
//   - One million ticks, in microseconds per tick (goal < 10 us: a loop pass is 5 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Fixtures/ScriptedReleasePlanTransport.h"
#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiCore/PCMClip.h"
#include "SorvantiPlaybackLogging/CompactDailyChimeController.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t rate = 48000;
// At 48000 frames a second this is 240 frames, so the 1,000,000 ticks of the benchmark cover 5000
// s of output, from midnight to about 01:23.
constexpr std::int64_t framesPerPass = rate / 200;  // 5 ms
// 65536 frames, about 1.37 s of output kept ahead of the frame being heard.
constexpr std::int64_t produceAhead = 16 * 4096;
constexpr int ruleCount = 32;
const std::string hotel = "hotel-bench";
// 2025-01-02T00:00:00+09:00: the run covers the small hours, the chimes ring from noon on.
constexpr WallInstant start = 1735743600.0;

fs::path workDirectory;
// Empty until prepareProgram has run. main resets it before it deletes the work directory that
// holds the assets.
std::optional<LocalHotelProgram> program;

// Needs workDirectory to be set. The tone has to be ingested first, because the playlist names it
// by the source hash that the import returns.
void prepareProgram() {
    const fs::path assetStore = workDirectory / "assets";
    fs::create_directory(assetStore);
    // create_directory leaves the mode to the umask; replacing it gives exactly owner-only access.
    fs::permissions(assetStore, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path source = workDirectory / "source.wav";
    bench::writeToneWAV(source, 2 * rate, 48000);
    const ImportedAsset asset = AssetImporter::ingest(
        source, assetStore,
        AssetImportLimits(AssetImportLimits::largestSourceBytes, AssetImportLimits::largestOutputFrames, 0));
    program = LocalHotelProgram::prepare(
        LocalHotelProgramDefinition{
            .schemaVersion = 1,
            .deploymentStatus = "developmentOnly",
            .hotelID = hotel,
            .revision = "bench",
            .route = PlaybackRoute::stereoA,
            .a = DailySchedule("Asia/Tokyo", {ScheduleEntry(TimeOfDay("00:00"), "main")}),
            .playlists = {{.id = "main", .sourceHashes = {asset.manifest.sourceSHA256}}}},
        assetStore);
}

std::vector<DailyChimeTemplate> templates() {
    std::vector<DailyChimeTemplate> result;
    for (int i = 0; i < ruleCount; ++i) {
        // Ids derived from the rule's number are distinct within a run and equal between runs. The
        // times are 20 minutes apart: rule 0 at 43200 s is 12:00, rule 31 at 80400 s is 22:20.
        ChimeOccurrence occurrence(hotel, UUID::derived("bench-rule-" + std::to_string(i)), "2026-01-01",
                                   43200 + 1200 * i, std::string(64, 'a'), std::string(64, 'b'), 96000, 48000, 48000);
        // The clip is built only when this function is called. It carries the same 64-character
        // hash as the occurrence above and 48000 frames, one second at the rate.
        result.emplace_back(occurrence, [] {
            return PCMClip::make(std::string(64, 'b'), rate, std::vector<StereoFrame>(48000));
        });
    }
    return result;
}

void BM_DailyChimeTickSteadyState(benchmark::State& state) {
    try {
        // One epoch ties the transport's output, the evidence and every clock observation
        // together.
        const UUID epoch = UUID::random();
        auto transport = std::make_shared<fixtures::ScriptedReleasePlanTransport>();
        transport->setOutput(HotelReleasePlanOutput::active(epoch));
        transport->setGeneration(1);
        // A random name gives each call of this function a new journal, so no earlier events are
        // carried over.
        const fs::path journal = workDirectory / ("journal-" + UUID::random().lowercaseString());
        CompactDailyChimeController controller(
            *program, templates(), transport, journal, JournalIdentity(hotel, "device-bench"), UUID::random(),
            ChimeObservationMode::native,
            HotelReleaseRollingPlan({.horizonFrames = 60 * rate, .refreshLeadFrames = 10 * rate}), 30,
            JournalLimits(100000, 67108864, 134217728, 0), [] { return start; });
        controller.evidenceBegan(AudioEvidenceOutput{UUID::random(), epoch, 1, 0});

        std::int64_t frame = 0;
        std::size_t applied = 0;
        for (auto _ : state) {
            frame += framesPerPass;
            // Both clock readings are computed from the frame count, not from real time, so ticks
            // can run as fast as possible and no rounding error builds up over the run.
            const double seconds = static_cast<double>(frame) / rate;
            transport->setFrames(frame + produceAhead, frame + produceAhead);
            controller.tick(PlaybackClockObservation(start + seconds, 100 + seconds, frame, epoch), 1);
            // The scripted transport's submissions are confirmed here, at the end of the produced
            // frames. With a 60 s horizon and a 10 s lead that happens about once in 10000 ticks,
            // and its cost stays in the timed loop.
            if (transport->submissionCount() != applied) {
                applied = transport->submissionCount();
                transport->applyLast(frame + produceAhead);
            }
        }
        // Two installed plans prove at least one renewal. A run well under 50 s of output, or one
        // with a chime problem, is reported as an error and not as a fast result.
        if (controller.chimeAttention() || controller.failure() || controller.installedPlans() < 2) {
            throw std::runtime_error("not in steady state: " + controller.chimeAttention().value_or("") + " " +
                                     controller.failure().value_or(""));
        }
        state.counters["installedPlans"] = static_cast<double>(controller.installedPlans());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_DailyChimeTickSteadyState)->Iterations(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvanti

int main(int argc, char** argv) {
    using namespace sorvanti;
    workDirectory = bench::makeWorkDirectory("sorvanti-daily-chime-bench");
    int status = 0;
    try {
        prepareProgram();
        status = bench::runBenchmarks(argc, argv) ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "daily chime benchmark: %s\n", error.what());
        status = 1;
    }
    // The benchmarks are over here, whether they succeeded or threw, so the program can go before
    // its files do.
    program.reset();
    std::filesystem::remove_all(workDirectory);
    return status;
}
