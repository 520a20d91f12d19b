#pragma once

// Sources and topologies for the output session's tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Output/BufferedAudioSession.h"
#include "SorvantiPlatform/AudioTopology.h"

namespace sorvanti::testing {

inline const std::string speakerUID = "BuiltInSpeakerDevice";
inline const std::string headphonesUID = "BuiltInHeadphoneOutputDevice";
constexpr std::int64_t blockFrames = AudioSessionTimeline::blockFrames;

// Frame i of the test signal: never silent, and its value tells where it came from.
inline StereoFrame signalFrame(std::int64_t i) {
    const float v = static_cast<float>(i % 997 + 1) / 2000.0f;
    return {v, -v};
}

// Hands out the test signal block by block; `ready` (shared with the test) limits how many
// frames it has to give, nothing once they are used up.
inline BufferedAudioSession::AvailableProducer signalSource(std::shared_ptr<std::int64_t> ready = nullptr) {
    auto produced = std::make_shared<std::int64_t>(0);
    return [produced, ready](std::int64_t frameCount) -> std::optional<std::vector<StereoFrame>> {
        if (ready && *produced + frameCount > *ready) return std::nullopt;
        std::vector<StereoFrame> block;
        for (std::int64_t i = 0; i < frameCount; ++i) block.push_back(signalFrame(*produced + i));
        *produced += frameCount;
        return block;
    };
}

// Speaker (the default output) and connected headphones, both keeping what they render.
inline AudioTopology capturingTopology(bool jackConnected = true,
                                       AudioTopology::Rendering rendering = AudioTopology::Rendering::stepped) {
    auto topology = AudioTopology::speakerAndHeadphones(jackConnected, rendering);
    for (auto& device : topology.devices) device.captureInMemory = true;
    return topology;
}

// The frames of interleaved stereo `samples` from `first` on, `count` of them.
inline std::vector<StereoFrame> framesOf(const std::vector<float>& samples, std::size_t first, std::size_t count) {
    std::vector<StereoFrame> frames;
    for (std::size_t i = first; i < first + count && 2 * i + 1 < samples.size(); ++i) {
        frames.push_back({samples[2 * i], samples[2 * i + 1]});
    }
    return frames;
}

inline std::vector<StereoFrame> signalFrames(std::int64_t count) {
    std::vector<StereoFrame> frames;
    for (std::int64_t i = 0; i < count; ++i) frames.push_back(signalFrame(i));
    return frames;
}

}  // namespace sorvanti::testing
