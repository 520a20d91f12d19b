#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiCore/PCMRenderEventBatch.h"

namespace sorvanti {

// Gathers the events of one render call: at most 64 events (track and chime together); every
// event refused by the cap or by the identifier rules is counted as omitted. Never throws
// anything but allocation failure. Lives inside one render call.
class PCMRenderEventCollector {
public:
    static constexpr std::size_t capacity = 64;

    // Track events: the asset id must be non-blank after trimming, at most 128 UTF-8 bytes and
    // free of control and format characters.
    void record(PCMTrackEventKind kind, PlaybackSource source, std::string_view assetID,
                std::int64_t frame, std::optional<PCMTrackEventReason> reason = std::nullopt);
    // Chime events: nothing happens without a command id; both ids must be non-empty (not
    // trimmed), at most 128 UTF-8 bytes and free of control and format characters.
    void chime(PCMChimeEventKind kind, const std::optional<std::string>& commandID,
               std::string_view assetID, std::int64_t frame);

    PCMRenderEventBatch finish(std::int64_t from, std::int64_t through) const;

    std::int64_t omittedEvents() const { return omitted_; }

private:
    bool full() const { return track_.size() + chime_.size() >= capacity; }
    void omit();

    std::vector<PCMTrackEvent> track_;
    std::vector<PCMChimeEvent> chime_;
    std::int64_t omitted_ = 0;
};

}  // namespace sorvanti
