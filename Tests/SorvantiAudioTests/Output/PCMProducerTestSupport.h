#pragma once

// Mixers and a stepped producer for the PCM producer's tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Fixtures/ManualExecutor.h"
#include "SorvantiAudio/Output/AsyncPCMBufferSource.h"
#include "SorvantiCore/PCMClip.h"

namespace sorvanti::testing {

constexpr std::int64_t rate = 48000;

// Every frame differs from its neighbours, so a frame tells where it was rendered from.
inline PCMFrameSourceHandle rampClip(const std::string& id, std::int64_t frames, float base = 0.1f) {
    std::vector<StereoFrame> f;
    f.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float v = base + static_cast<float>(i % 4000) * 0.0001f;
        f.emplace_back(v, -v);
    }
    return PCMClip::make(id, rate, std::move(f));
}

// A chime whose samples (0.9) never occur in the background ramp.
inline PCMFrameSourceHandle chimeClip(std::int64_t frames) {
    return PCMClip::make("ding", rate, std::vector<StereoFrame>(static_cast<std::size_t>(frames), {0.9f, 0.9f}));
}

inline PCMPlaybackCommand chimeAt(const std::string& id, std::int64_t frame, std::int64_t frames = 1000) {
    return PCMPlaybackCommand(id, frame, PCMPlaybackCommand::Chime{chimeClip(frames), 0, 0});
}

// A started single-lane mixer over a looping ramp with the given commands installed. Every
// call makes an independent mixer that renders exactly what the others render.
inline std::unique_ptr<PCMPlaybackMixer> playingMixer(const std::vector<PCMPlaybackCommand>& commands = {},
                                                      std::int64_t sampleRate = rate) {
    static const PCMFrameSourceHandle ramp = rampClip("ramp", 10007);
    PCMFrameSourceHandle lane = sampleRate == rate ? ramp : PCMClip::make("other-rate", sampleRate, {{0.1f, 0.1f}});
    auto mixer = std::make_unique<PCMPlaybackMixer>(lane, nullptr, PlaybackRoute::stereoA, 1, 0, 0.5);
    mixer->installCommands(commands);
    mixer->start(0);
    return mixer;
}

inline PCMMixerFactory mixerFactory(std::vector<PCMPlaybackCommand> commands = {}) {
    return [commands] { return playingMixer(commands); };
}

// The first `frames` frames a fresh mixer with these commands renders.
inline std::vector<StereoFrame> referenceFrames(std::int64_t frames, const std::vector<PCMPlaybackCommand>& commands = {}) {
    return playingMixer(commands)->render(frames);
}

// Defaults: continuous, 4096-frame blocks, 4 blocks, recovery on, 8 event batches.
inline AsyncPCMBufferSource::Configuration configuration(
    PlaybackExtent extent = PlaybackExtent::continuous(), bool recovery = true, std::int64_t capacity = 4,
    std::int64_t blockFrames = 4096, std::int64_t eventBatches = 8) {
    return AsyncPCMBufferSource::Configuration{.sampleRate = rate,
                                               .extent = extent,
                                               .blockFrames = blockFrames,
                                               .capacity = capacity,
                                               .recoveryEnabled = recovery,
                                               .eventBatchCapacity = eventBatches};
}

// A producer whose worker runs only when the test says so.
struct SteppedProducer {
    std::shared_ptr<fixtures::ManualExecutor> executor = std::make_shared<fixtures::ManualExecutor>();
    std::unique_ptr<AsyncPCMBufferSource> producer;

    explicit SteppedProducer(const AsyncPCMBufferSource::Configuration& c = configuration(),
                             PCMMixerFactory factory = mixerFactory())
        : producer(std::make_unique<AsyncPCMBufferSource>(c, std::move(factory), executor)) {}

    AsyncPCMBufferSource* operator->() { return producer.get(); }
    void run() { executor->runUntilIdle(); }
    std::uint64_t generation() const { return producer->statistics().generation; }
    // Runs the worker, then takes the next block, which must be ready.
    std::vector<StereoFrame> next(std::int64_t frames = 4096) {
        run();
        std::optional<std::vector<StereoFrame>> block = producer->take(frames, generation());
        if (!block) throw std::logic_error("no block ready");
        return *block;
    }
};

}  // namespace sorvanti::testing
