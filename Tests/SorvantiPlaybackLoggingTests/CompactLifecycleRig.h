#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Fixtures/PackageFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/ScriptedReleasePlanTransport.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiPlaybackLogging/CompactPlaybackLifecycle.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

// A compact playback lifecycle on a scripted output: the standard compact-complete release, the
// real daily chime controllers it makes on a scratch chime journal and a test queue, and the
// scripted plan transport standing in for the audio player.
namespace sorvanti::chimetest {

// A compact-complete release loaded once per process: the standard package (hotel
// "hotel-tokyo", route "mix", chimes at 09:00, 12:30:15 and 21:00) with the policies the daily
// chime runtime supports.
inline const PreparedCompactCompleteRelease& standardRelease() {
    static const PreparedCompactCompleteRelease loaded = [] {
        static testing::ScratchDirectory scratch("sorvanti-daily-chime");
        const auto directory = scratch.path() / "release";
        fixtures::CompactCompletePackage package;
        package.settings["interruptedEvent"] = "skip";
        const std::string id = package.write(directory);
        return PreparedCompactCompleteRelease::load(directory, id, fixtures::CompactBGMPackage::hotelID);
    }();
    return loaded;
}

class CompactLifecycleTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t generation = 1;
    // Production runs this far ahead of the observed frame.
    static constexpr std::int64_t ahead = 48000;
    // 2025-01-02 10:00 at UTC+09:00: the next chime of the standard release is two and a half
    // hours away.
    static constexpr WallInstant origin = 1735779600;

    ChimeJournalFixture files_{fixtures::CompactBGMPackage::hotelID};
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("sorvanti.test");
    // Wall time of output frame 0 of the outputs beginOutput makes.
    WallInstant wallOrigin_ = origin;
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(origin);
    OutputScript script_{sampleOutput(0, generation), origin};
    std::shared_ptr<fixtures::ScriptedReleasePlanTransport> transport_ = makeTransport();
    std::shared_ptr<CompactPlaybackLifecycle> lifecycle_;

    void SetUp() override {
        lifecycle_ = makeLifecycle();
        lifecycle_->bind(transport_);
    }

    static std::shared_ptr<fixtures::ScriptedReleasePlanTransport> makeTransport() {
        auto transport = std::make_shared<fixtures::ScriptedReleasePlanTransport>();
        transport->setOutput(HotelReleasePlanOutput::active(sampleSpan().epoch));
        transport->setGeneration(generation);
        return transport;
    }
    CompactPlaybackLifecycle::Settings settings() const {
        return {.journalDirectory = files_.directory(),
                .identity = files_.identity(),
                .runID = chimeRunID,
                .mode = ChimeObservationMode::offlineTest,
                .limits = files_.limits(),
                .rolling = HotelReleaseRollingPlan({.horizonFrames = 172800000, .refreshLeadFrames = 14400000}),
                .clock = [now = now_] { return now->load(); },
                .chimeQueue = queue_};
    }
    std::shared_ptr<CompactPlaybackLifecycle> makeLifecycle(
        const PreparedCompactCompleteRelease& release = standardRelease()) const {
        return std::make_shared<CompactPlaybackLifecycle>(release, settings());
    }

    void drainQueue() { queue_->sync([] {}); }
    PlaybackClockObservation at(std::int64_t frame) const { return script_.observationAt(frame); }

    // Begins a new output at `originFrame` on `epoch` (the transport's active output moves there).
    void beginOutput(std::int64_t originFrame = 0, std::uint64_t outputGeneration = generation,
                     const UUID& epoch = sampleSpan().epoch) {
        AudioEvidenceOutput output = sampleOutput(originFrame, outputGeneration);
        output.epoch = epoch;
        script_ = OutputScript(output, wallOrigin_ + static_cast<double>(originFrame) / 48000);
        transport_->setOutput(HotelReleasePlanOutput::active(epoch));
        transport_->setGeneration(outputGeneration);
        lifecycle_->evidenceBegan(output);
    }
    // One runtime pass at output frame `frame`: the wall clock moves there, production reaches
    // `frame` + ahead, the update (observed at `frame` unless `status` says otherwise) reaches
    // the lifecycle, the lifecycle ticks and (unless `drain` is false) the storage queue runs
    // what was queued.
    void pass(std::int64_t frame, AudioEvidenceClockStatus status = AudioEvidenceClockStatus::observed,
              bool drain = true) {
        now_->store(at(frame).wallTime());
        transport_->setFrames(frame + ahead, frame + ahead);
        if (frame + ahead > script_.produced()) script_.render(frame + ahead);
        AudioEvidenceUpdate update = script_.update(frame);
        if (status != AudioEvidenceClockStatus::observed) {
            update.observation.reset();
            update.clockStatus = status;
        }
        lifecycle_->evidenceUpdated(update);
        lifecycle_->tick();
        if (drain) drainQueue();
    }
    // Applies the controller's outstanding plan submission at `frame`, as the producer would.
    void applyPlan(std::int64_t frame) {
        if (transport_->submissionCount() > 0) transport_->applyLast(frame);
    }
    // An active output whose controller installed its first plan, observed through frame 48000.
    void playFirstSecond() {
        beginOutput();
        pass(0);
        applyPlan(0);
        pass(48000);
    }
    // Whether the scripted producer's worker is running.
    void setProducerWorker(bool active) {
        transport_->editStatistics([active](AsyncPCMStatistics& statistics) { statistics.workerActive = active; });
    }
    // Ends the current output with its final update.
    void endOutput(AudioEvidenceOutputEnd reason = AudioEvidenceOutputEnd::interrupted) {
        lifecycle_->evidenceEnded(script_.update(), reason);
    }
};

}  // namespace sorvanti::chimetest
