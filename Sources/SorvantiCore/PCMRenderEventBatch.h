#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiCore/PlaybackRoute.h"

namespace sorvanti {

enum class PCMTrackEventKind { started, ended, interrupted, paused, resumed };
enum class PCMTrackEventReason { replacement, readFailure, stop, chime };
enum class PCMChimeEventKind { started, completed };

std::string_view rawValue(PCMTrackEventKind kind);
std::optional<PCMTrackEventKind> trackEventKindFromRawValue(std::string_view text);
std::string_view rawValue(PCMTrackEventReason reason);
std::optional<PCMTrackEventReason> trackEventReasonFromRawValue(std::string_view text);
std::string_view rawValue(PCMChimeEventKind kind);
std::optional<PCMChimeEventKind> chimeEventKindFromRawValue(std::string_view text);

// What became audible on a lane at an output frame (`ended`: the frame after the last frame).
struct PCMTrackEvent {
    PCMTrackEventKind kind = PCMTrackEventKind::started;
    PlaybackSource source = PlaybackSource::a;
    std::string assetID;
    std::int64_t frame = 0;
    std::optional<PCMTrackEventReason> reason;

    friend bool operator==(const PCMTrackEvent&, const PCMTrackEvent&) = default;
};

struct PCMChimeEvent {
    PCMChimeEventKind kind = PCMChimeEventKind::started;
    std::string commandID;
    std::string assetID;
    std::int64_t frame = 0;

    friend bool operator==(const PCMChimeEvent&, const PCMChimeEvent&) = default;
};

// The events of one rendered block [fromFrame, throughFrame). Track events are ordered by frame,
// then `ended`/`interrupted`/`paused` before `started`/`resumed`, then recording order; chime
// events keep recording order.
struct PCMRenderEventBatch {
    std::int64_t fromFrame = 0;
    std::int64_t throughFrame = 0;
    std::vector<PCMTrackEvent> events;
    std::vector<PCMChimeEvent> chimeEvents;
    std::int64_t omittedEvents = 0;

    PCMRenderEventBatch() = default;
    PCMRenderEventBatch(std::int64_t fromFrame, std::int64_t throughFrame,
                        std::vector<PCMTrackEvent> events, std::vector<PCMChimeEvent> chimeEvents = {},
                        std::int64_t omittedEvents = 0)
        : fromFrame(fromFrame),
          throughFrame(throughFrame),
          events(std::move(events)),
          chimeEvents(std::move(chimeEvents)),
          omittedEvents(omittedEvents) {}

    bool isComplete() const { return omittedEvents == 0; }

    friend bool operator==(const PCMRenderEventBatch&, const PCMRenderEventBatch&) = default;
};

// Per-lane flags deciding which track event a frame produces.
struct PCMTrackActivity {
    bool active = false;
    bool paused = false;

    friend bool operator==(const PCMTrackActivity&, const PCMTrackActivity&) = default;
};

}  // namespace sorvanti
