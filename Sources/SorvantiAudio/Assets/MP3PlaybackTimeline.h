#pragma once

#include <cstdint>
#include <string>

#include "SorvantiPlatform/MP3FilePlatform.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {

// Which decoded frames of an MP3 file are music: music frame i is decoded frame
// `leadingFrames` + i, for i below `musicFrames`. Built only by `inspect`.
struct MP3PlaybackTimeline {
    std::int64_t nativeFrames = 0;
    std::int64_t musicFrames = 0;
    std::int64_t leadingFrames = 0;
    std::int64_t trailingFrames = 0;
    std::int64_t encoderDelay = 0;
    std::int64_t encoderPadding = 0;
    std::string method;  // "nativePacketTable" or "xingMonoWindow"

    friend bool operator==(const MP3PlaybackTimeline&, const MP3PlaybackTimeline&) = default;

    // The JSON object of the seven fields; reading requires every key (JsonError otherwise) and
    // checks nothing else.
    JsonValue json() const;
    static MP3PlaybackTimeline fromJson(const JsonObjectReader& object);

    // Establishes the timeline from the file's encoder tag (Xing/Info + LAME) and the platform's
    // parser, which must agree. `sourceBytes` is the size from the caller's snapshot,
    // `nativeFrames`, `sampleRate` (44100 or 48000) and `channels` (1 or 2) what the platform
    // decoder reports. Throws MP3AssetFailure::invalidTimeline for every disagreement or refusal,
    // MP3FileError when the file cannot be opened or read. Leaves no state; any thread.
    static MP3PlaybackTimeline inspect(const std::string& path, std::int64_t sourceBytes, std::int64_t nativeFrames,
                                       std::int64_t sampleRate, std::int64_t channels,
                                       const MP3FilePlatform& platform = *MP3FilePlatform::system());
};

}  // namespace sorvanti
