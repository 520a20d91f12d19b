#pragma once

// A calendar player on offline sessions of the simulated hardware, with a producer that renders
// only when the rig runs it and an offline test clock whose wall time and uptime follow the
// frames exactly: every pass renders a fixed number of frames, runs the producer, then ticks.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CalendarTestSupport.h"
#include "Fixtures/ManualExecutor.h"
#include "Fixtures/SimulatedAudio.h"
#include "SorvantiAudio/Calendar/HotelCalendarPlayer.h"

namespace sorvanti {

inline void PrintTo(const HotelCalendarEvent& event, std::ostream* out) {
    *out << event.kind << "(" << event.detail << ")";
    if (event.cutoff) *out << "@" << *event.cutoff;
}

}  // namespace sorvanti

namespace sorvanti::testing {

struct CalendarRig {
    using Mode = BufferedAudioSession::Mode;

    fixtures::SimulatedAudio audio;
    std::shared_ptr<fixtures::ManualExecutor> executor = std::make_shared<fixtures::ManualExecutor>();
    WallInstant wallStart = planWallStart;
    // The uptime of the next tick; it follows the frames rendered.
    double now = 0;
    // Replaces the offline clock's answers when set (it may throw).
    HotelCalendarClock::OfflineObservation clockOverride;
    // Frames of every offline render, in order, when `keepAudio` is set.
    bool keepAudio = false;
    std::vector<StereoFrame> rendered;

    // Wall time and uptime of a frame of the offline output.
    PlaybackClockObservation observationAt(std::int64_t frame, const UUID& epoch) const {
        const double seconds = static_cast<double>(frame) / static_cast<double>(planRate);
        return PlaybackClockObservation(wallStart + seconds, 100 + seconds, frame, epoch);
    }
    HotelCalendarClock offlineClock() const {
        return HotelCalendarClock::offlineTest(
            [this](std::int64_t frame, const UUID& epoch) {
                return clockOverride ? clockOverride(frame, epoch) : observationAt(frame, epoch);
            });
    }
    AudioPlaybackEvidenceClock evidenceClock() const {
        return AudioPlaybackEvidenceClock::offlineTest(
            [this](std::int64_t frame, const UUID& epoch) -> std::optional<PlaybackClockObservation> {
                return observationAt(frame, epoch);
            });
    }
    HotelCalendarPlayer::Output output(std::shared_ptr<AudioPlaybackEvidenceSink> sink = nullptr) {
        return HotelCalendarPlayer::Output{
            .clock = offlineClock(),
            .wallTolerance = 0.05,
            .audioTolerance = 0.05,
            .evidenceSink = std::move(sink),
            .evidenceClock = evidenceClock(),
            .seams = {.producerExecutor = executor,
                      .hostClock = std::shared_ptr<const Clock>(&audio.clock(), [](const Clock*) {})}};
    }
    HotelCalendarPlayer::SessionFactory sessions(Mode mode = Mode::offline) {
        return [this, mode](const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer producer) {
            const std::optional<std::string> uid = mode == Mode::offline ? std::nullopt
                                                                         : std::optional<std::string>(speakerUID());
            return std::make_unique<BufferedAudioSession>(planRate, extent, mode, uid, 1.0f, std::move(producer),
                                                          audio.shared());
        };
    }
    HotelCalendarPlayer::FiniteSessionFactory finiteSessions() {
        return [this](std::int64_t frames, BufferedAudioSession::AvailableProducer producer) {
            return BufferedAudioSession::makeFinite(planRate, frames, Mode::offline, std::nullopt, std::move(producer),
                                                    audio.shared());
        };
    }
    static std::string speakerUID() { return "BuiltInSpeakerDevice"; }

    // The release plan settings the tests share: 10 s of plan renewed 2 s ahead.
    static HotelCalendarPlayer::ReleasePlanning planning(std::int64_t horizonFrames = 480000,
                                                         std::int64_t refreshLeadFrames = 96000) {
        return {.limits = HotelReleasePlanLimits({.maximumReleases = 32, .maximumMetadataBytes = 67108864}),
                .rollingPlan =
                    HotelReleaseRollingPlan({.horizonFrames = horizonFrames, .refreshLeadFrames = refreshLeadFrames}),
                .retryResetAfterSeconds = std::nullopt};
    }

    // One pass: the offline output renders `frames` (when it plays offline), the producer runs,
    // the player ticks `seconds` later (by default the duration of the frames).
    void pass(HotelCalendarPlayer& player, std::int64_t frames = 1024, std::optional<double> seconds = std::nullopt) {
        AsyncRecoveringAudioPlayer& output = player.audio();
        BufferedAudioSession* session = output.session();
        if (output.state() == AsyncRecoveryState::playing && session != nullptr &&
            session->mode() == Mode::offline && session->state() == BufferedAudioSessionState::running) {
            AudioPCMBuffer buffer(session->format(), BufferedAudioSession::offlineMaximumFrameCount);
            for (std::int64_t done = 0; done < frames;) {
                const auto step = static_cast<std::uint32_t>(
                    std::min<std::int64_t>(frames - done, BufferedAudioSession::offlineMaximumFrameCount));
                session->engine().renderOffline(step, buffer);
                if (keepAudio) {
                    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
                        rendered.push_back({buffer.channelData(0)[i], buffer.channelData(1)[i]});
                    }
                }
                done += step;
            }
        }
        executor->runUntilIdle();
        now += seconds.value_or(static_cast<double>(frames) / static_cast<double>(planRate));
        player.tick(now);
    }
    // Passes until `done` holds; false after `limit` passes.
    template <class Done>
    bool passUntil(HotelCalendarPlayer& player, Done done, int limit = 200, std::int64_t frames = 1024) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            pass(player, frames);
        }
        return done();
    }
};

// The kinds of the player's events, oldest first.
inline std::vector<std::string> eventKinds(const HotelCalendarPlayer& player) {
    std::vector<std::string> kinds;
    for (const HotelCalendarEvent& event : player.events()) kinds.push_back(event.kind);
    return kinds;
}

}  // namespace sorvanti::testing
