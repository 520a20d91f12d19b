#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/ScriptedReleasePlanTransport.h"
#include "SorvantiAudio/Program/LocalHotelProgram.h"
#include "SorvantiCore/PCMClip.h"
#include "SorvantiPlaybackLogging/CompactDailyChimeController.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

// A daily chime controller on a scripted output: the real ledger owner on a scratch chime
// journal, the scripted plan transport standing in for the audio player, and an output whose
// frames, wall time and uptime advance together at 48000 per second.
namespace sorvanti::chimetest {

// The clip of an occurrence: silence of its clip length, named by its PCM digest.
inline PCMFrameSourceHandle silentClip(const ChimeOccurrence& occurrence) {
    return PCMClip::make(occurrence.pcmSHA256, 48000,
                         std::vector<StereoFrame>(static_cast<std::size_t>(occurrence.clipFrames)));
}

// A template of the occurrence's rule (the occurrence's fields on the placeholder date).
inline DailyChimeTemplate chimeTemplate(const ChimeOccurrence& occurrence) {
    ChimeOccurrence placeholder = occurrence;
    placeholder.localDate = DailyChimeTemplate::placeholderDate;
    return DailyChimeTemplate(placeholder, [occurrence] { return silentClip(occurrence); });
}

// The sample rule (sampleOccurrence) moved `minutes` later under a rule of its own (minute 0 is
// the sample rule itself).
inline ChimeOccurrence occurrenceAtMinute(int minutes, const std::string& localDate = "2025-01-02") {
    ChimeOccurrence occurrence = sampleOccurrence(localDate, 43200 + 60 * minutes);
    if (minutes != 0) occurrence.ruleID = UUID::derived("daily-chime-rule-" + std::to_string(minutes));
    return occurrence;
}

// The fixture's one-asset programme ("main" on lane a all day) for the chime hotel, prepared
// once per process; its asset store stays until the process ends.
inline const LocalHotelProgram& chimeProgram() {
    static fixtures::ReleaseFixture* const assets = new fixtures::ReleaseFixture(1);
    static const LocalHotelProgram program = [] {
        LocalHotelProgramDefinition definition = assets->definition({0});
        definition.hotelID = chimeHotel;
        return LocalHotelProgram::prepare(definition, assets->assetStore());
    }();
    return program;
}

inline HotelReleaseRollingPlan chimeRollingPlan(std::int64_t horizonFrames = 120 * 48000,
                                                std::int64_t refreshLeadFrames = 20 * 48000) {
    return HotelReleaseRollingPlan({.horizonFrames = horizonFrames, .refreshLeadFrames = refreshLeadFrames});
}

class DailyChimeControllerTest : public ChimeEvidenceTest {
protected:
    static constexpr std::uint64_t generation = 1;
    // Production runs this far ahead of the observed frame.
    static constexpr std::int64_t ahead = 48000;

    // Output frame 0 plays a minute before the sample chime's fade start (frame 2880000).
    const WallInstant origin_ = fade_ - 60;
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(origin_);
    OutputScript script_{sampleOutput(0, generation), origin_};
    std::shared_ptr<fixtures::ScriptedReleasePlanTransport> transport_ = makeTransport();
    std::shared_ptr<CompactDailyChimeController> controller_;
    // Chime events of built commands, delivered with the render batch that reaches them.
    std::vector<PCMChimeEvent> scheduled_;
    std::size_t built_ = 0;
    std::vector<PCMPlaybackCommand> chimeCommands_;

    WallClockReader clock() const {
        return [now = now_] { return now->load(); };
    }
    static std::shared_ptr<fixtures::ScriptedReleasePlanTransport> makeTransport(
        PlaybackExtent extent = PlaybackExtent::continuous()) {
        auto transport = std::make_shared<fixtures::ScriptedReleasePlanTransport>(extent);
        transport->setOutput(HotelReleasePlanOutput::active(sampleSpan().epoch));
        transport->setGeneration(generation);
        return transport;
    }
    std::shared_ptr<CompactDailyChimeController> makeController(std::vector<DailyChimeTemplate> templates,
                                                                double leadSeconds = 30,
                                                                HotelReleaseRollingPlan rolling = chimeRollingPlan()) {
        return std::make_shared<CompactDailyChimeController>(
            chimeProgram(), std::move(templates), transport_, files_.directory(), files_.identity(), chimeRunID,
            ChimeObservationMode::offlineTest, rolling, leadSeconds, files_.limits(), clock(), queue_);
    }
    // A controller of the sample rule, bound to the scripted output.
    void start(std::vector<DailyChimeTemplate> templates = {chimeTemplate(sampleOccurrence())}) {
        controller_ = makeController(std::move(templates));
        controller_->evidenceBegan(script_.output());
    }

    // A new transport of `extent`, a new output script from frame 0 and a new controller of the
    // sample rule on the same chime journal: for tables that run one case after another.
    void restart(PlaybackExtent extent = PlaybackExtent::continuous()) {
        controller_ = nullptr;
        drainQueue();
        transport_ = makeTransport(extent);
        script_ = OutputScript(sampleOutput(0, generation), origin_);
        scheduled_.clear();
        chimeCommands_.clear();
        built_ = 0;
        now_->store(origin_);
        start();
    }

    PlaybackClockObservation at(std::int64_t frame) const { return script_.observationAt(frame); }
    PCMPlanningState stateAt(std::int64_t frame) const {
        return fixtures::planningStateAt(frame, "main", chimeProgram().playlistContentID("main"));
    }

    // One runtime pass at output frame `frame`: the wall clock moves there, production reaches
    // `frame` + ahead, the rendered batch and the observation reach the evidence sink, the
    // controller ticks with the observation, and the storage queue runs what was queued (unless
    // the test holds the queue).
    void pass(std::int64_t frame, bool drain = true) {
        now_->store(at(frame).wallTime());
        transport_->setFrames(frame + ahead, frame + ahead);
        deliver(frame + ahead, frame);
        controller_->tick(at(frame), generation);
        if (drain) drainQueue();
    }
    // Renders through `through` with the scheduled events it reaches, observed at `observed`.
    void deliver(std::int64_t through, std::optional<std::int64_t> observed) {
        std::vector<PCMChimeEvent> due;
        const std::int64_t from = script_.produced();
        if (through > from) {
            std::erase_if(scheduled_, [&](const PCMChimeEvent& event) {
                if (event.frame < from || event.frame > through) return false;
                due.push_back(event);
                return true;
            });
            script_.render(through, std::move(due));
        }
        controller_->evidenceUpdated(script_.update(observed));
    }
    // Runs the build of the last submission when it is new, as the producer would at the
    // produced frame, and schedules the render events of the chime commands it makes.
    void produceSubmissions(std::int64_t producedFrame) {
        // Only the last submission can still matter: the controller invalidated the others.
        if (built_ == transport_->submissionCount()) return;
        built_ = transport_->submissionCount();
        const auto outcome = transport_->runLast(stateAt(producedFrame));
        if (!outcome.succeeded()) return;
        // The applied update replaced every command from the produced frame on.
        std::erase_if(scheduled_, [&](const PCMChimeEvent& event) {
            return event.frame >= producedFrame &&
                   std::none_of(outcome.commands.begin(), outcome.commands.end(),
                                [&](const PCMPlaybackCommand& command) { return command.id == event.commandID; });
        });
        for (const PCMPlaybackCommand& command : outcome.commands) {
            const auto* chime = std::get_if<PCMPlaybackCommand::Chime>(&command.action);
            // A rebuild repeats a chime still ahead; the mixer plays it once.
            if (!chime || std::any_of(chimeCommands_.begin(), chimeCommands_.end(),
                                      [&](const auto& seen) { return seen.id == command.id; })) {
                continue;
            }
            chimeCommands_.push_back(command);
            const std::int64_t first = command.frame + chime->fadeOutFrames;
            const std::int64_t last = first + chime->source->frameCount();
            scheduled_.push_back({PCMChimeEventKind::started, command.id, chime->source->id(), first});
            scheduled_.push_back({PCMChimeEventKind::completed, command.id, chime->source->id(), last});
        }
    }
    // A pass without evidence of the clock: production and rendering move to `producedFrame`,
    // the controller ticks with `clock` (none: the clock is unavailable).
    void passWith(std::optional<PlaybackClockObservation> clock, std::int64_t producedFrame) {
        if (clock) now_->store(clock->wallTime());
        transport_->setFrames(producedFrame, producedFrame);
        deliver(producedFrame, std::nullopt);
        controller_->tick(clock, generation);
        drainQueue();
    }
    // An observation at `frame` whose wall time and uptime are moved by the shifts given.
    PlaybackClockObservation shifted(std::int64_t frame, double wallShift, double uptimeShift = 0,
                                     std::optional<UUID> epoch = std::nullopt) const {
        const PlaybackClockObservation plain = at(frame);
        return PlaybackClockObservation(plain.wallTime() + wallShift, plain.uptime() + uptimeShift, frame,
                                        epoch.value_or(plain.outputEpoch()));
    }
    // Passes from `from` to `through` (inclusive) in steps of `step` frames, producing every
    // submission after each pass.
    void run(std::int64_t from, std::int64_t through, std::int64_t step = 48000) {
        for (std::int64_t frame = from; frame <= through; frame += step) {
            pass(frame);
            produceSubmissions(frame + ahead);
        }
    }
};

}  // namespace sorvanti::chimetest
