#pragma once

// A recovering audio player on the stepped simulated device, with a producer that renders only
// when the test runs it, for the recovery and evidence tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioSessionTestSupport.h"
#include "Fixtures/ManualExecutor.h"
#include "Fixtures/RecordingEvidenceSink.h"
#include "Fixtures/SimulatedAudio.h"
#include "PCMProducerTestSupport.h"
#include "SorvantiAudio/Output/AsyncRecoveringAudioPlayer.h"

namespace sorvanti::testing {

// A looping source whose frames past `limit` cannot be read: a mixer over it fails there.
class FailingSource final : public PCMFrameSource {
public:
    explicit FailingSource(std::int64_t limit) : limit_(limit) {}
    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return rate; }
    std::int64_t frameCount() const override { return 1'000'000; }
    StereoFrame frame(std::int64_t at) const override {
        if (at >= limit_) throw std::runtime_error("unreadable frame");
        return {0.25f, -0.25f};
    }

private:
    std::string id_ = "failing";
    std::int64_t limit_;
};

inline PCMMixerFactory failingMixerFactory(std::int64_t limit) {
    return [limit] {
        auto mixer = std::make_unique<PCMPlaybackMixer>(std::make_shared<FailingSource>(limit), nullptr,
                                                        PlaybackRoute::stereoA, 1, 0, 0.5);
        mixer->start(0);
        return mixer;
    };
}

inline AsyncRecoveringAudioPlayer::Settings playerSettings(PlaybackExtent extent = PlaybackExtent::continuous(),
                                                           std::vector<double> delays = {0.2, 0.5, 1.0},
                                                           std::int64_t fade = 0,
                                                           std::optional<double> resetAfter = std::nullopt) {
    return {.sampleRate = rate,
            .extent = extent,
            .readyCapacity = 16,
            .retryDelays = std::move(delays),
            .recoveryFadeFrames = fade,
            .preparationTimeout = 5,
            .retryResetAfterSeconds = resetAfter};
}

struct RecoveryRig {
    using Player = AsyncRecoveringAudioPlayer;

    fixtures::SimulatedAudio audio{capturingTopology()};
    std::shared_ptr<fixtures::ManualExecutor> executor = std::make_shared<fixtures::ManualExecutor>();
    std::shared_ptr<fixtures::RecordingEvidenceSink> sink = std::make_shared<fixtures::RecordingEvidenceSink>();
    // Replaces the session the factory makes (tests of the contract check); null: the default.
    std::function<std::unique_ptr<BufferedAudioSession>(const PlaybackExtent&,
                                                        BufferedAudioSession::AvailableProducer)>
        sessionOverride;
    int sessionsMade = 0;

    Player::SessionFactory factory() {
        return [this](const PlaybackExtent& extent, BufferedAudioSession::AvailableProducer source) {
            ++sessionsMade;
            if (sessionOverride) return sessionOverride(extent, std::move(source));
            return std::make_unique<BufferedAudioSession>(rate, extent, BufferedAudioSession::Mode::headphoneDevice,
                                                          headphonesUID, 1.0f, std::move(source), audio.shared());
        };
    }

    std::unique_ptr<Player> make(Player::Settings settings = playerSettings(), PCMMixerFactory mixer = mixerFactory(),
                                 bool withSink = true) {
        return std::make_unique<Player>(std::move(settings), std::move(mixer), withSink ? sink : nullptr,
                                        AudioPlaybackEvidenceClock::native(), factory(),
                                        Player::Seams{.producerExecutor = executor, .hostClock = audio.sharedClock()});
    }

    // The producer renders what it may, then the player steps.
    void step(Player& player, double now) {
        executor->runUntilIdle();
        player.tick(now);
    }
    // The device renders `frames` frames.
    void play(std::int64_t frames) { audio.play(headphonesUID, frames); }
    // The device's configuration changes under the session: its next service fails.
    void breakOutput() { audio.hardware().postConfigurationChange(headphonesUID); }
    std::vector<float> captured() { return audio.hardware().capturedSamples(headphonesUID); }

    // Started and playing its first output at `now`; with `available`, behind a gate that
    // answers what it holds (it must outlive the player).
    std::unique_ptr<Player> playing(double now, Player::Settings settings = playerSettings(),
                                    const bool* available = nullptr) {
        auto player = make(std::move(settings));
        if (available != nullptr) player->configureOutputAvailability([available] { return *available; });
        player->start(now);
        step(*player, now);
        if (player->state() != AsyncRecoveryState::playing) throw std::logic_error("not playing");
        return player;
    }
};

// `frames` as an output after a rewind with a fade of `fade` frames plays them: frame i scaled
// by (i + 1) / fade.
inline std::vector<StereoFrame> fadedIn(std::vector<StereoFrame> frames, std::int64_t fade) {
    for (std::int64_t i = 0; i < fade && i < static_cast<std::int64_t>(frames.size()); ++i) {
        const auto gain = static_cast<float>(static_cast<double>(i + 1) / static_cast<double>(fade));
        frames[static_cast<std::size_t>(i)].left *= gain;
        frames[static_cast<std::size_t>(i)].right *= gain;
    }
    return frames;
}

// The log as "kind@frame" words, for comparing sequences at a glance.
inline std::vector<std::string> eventWords(const std::deque<RecoveryEvent>& events) {
    std::vector<std::string> words;
    for (const auto& event : events) words.push_back(event.kind + "@" + std::to_string(event.frame));
    return words;
}

}  // namespace sorvanti::testing
