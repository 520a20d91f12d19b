#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "SorvantiAudio/Output/AsyncPCMBufferSource.h"
#include "SorvantiAudio/Output/AudioEvidenceCaptureCore.h"
#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiAudio/Output/BufferedAudioSession.h"

namespace sorvanti {

// Turns one recovering player's outputs into playback evidence for its sink: opens an evidence
// output per session, reads the output clock (the session's native clock, or the test clock
// over the offline position) and classifies every reading through its capture core, drains the
// producer's render events of the output's generation into updates, closes outputs with a
// reason and reports the run's end at most once.
//
// Never throws: a clock read that fails becomes a rejected reading with its reason, a missing
// reading an unavailable one, an unreadable feed an update without a feed (counted). A capture
// for a session that is not the current output's is ignored. After an output ended, `drain`
// returns nothing and `end` does nothing until the next `begin`.
//
// Threads: the player's thread only; sink calls are synchronous and in order. Holds the sink
// for its own life; sessions and producers are borrowed for the duration of each call.
class AudioEvidenceCoordinator final {
public:
    AudioEvidenceCoordinator(std::shared_ptr<AudioPlaybackEvidenceSink> sink, AudioPlaybackEvidenceClock clock);
    AudioEvidenceCoordinator(const AudioEvidenceCoordinator&) = delete;
    AudioEvidenceCoordinator& operator=(const AudioEvidenceCoordinator&) = delete;

    AudioPlaybackEvidenceSink& sink() const { return *sink_; }
    const AudioPlaybackEvidenceClock& clock() const { return clock_; }
    // The output in progress.
    const std::optional<AudioEvidenceOutput>& output() const { return output_; }
    const AudioEvidenceCaptureCore& core() const { return core_; }

    // Opens the output of `session` (replacing one still held, without an end) and tells the sink.
    void begin(const BufferedAudioSession& session, const AsyncPCMBufferSource& source, std::uint64_t generation,
               std::int64_t origin);
    // One clock reading of the current output.
    void capture(BufferedAudioSession& session, const AsyncPCMBufferSource& source);
    // The current output's next update (one notification); nothing without a current output.
    std::optional<AudioEvidenceUpdate> drain(AsyncPCMBufferSource* source);
    // Drains a final update and ends the output with it; nothing without a current output.
    void end(AsyncPCMBufferSource* source, AudioEvidenceOutputEnd reason);
    // Reports the run's end to the sink on the first call only.
    void endRun(AudioEvidenceRunEnd reason);

private:
    AudioEvidenceCaptureInput read(BufferedAudioSession& session, const AudioEvidenceOutput& output,
                                   std::optional<NativeEvidenceReadProbe>& probe) const;

    std::shared_ptr<AudioPlaybackEvidenceSink> sink_;
    AudioPlaybackEvidenceClock clock_;
    std::optional<AudioEvidenceOutput> output_;
    AudioEvidenceCaptureCore core_;
};

}  // namespace sorvanti
