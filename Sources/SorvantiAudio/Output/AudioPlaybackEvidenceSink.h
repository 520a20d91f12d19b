#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "SorvantiAudio/Output/AudioEvidenceCorrelation.h"
#include "SorvantiAudio/Output/AudioHostClockBridge.h"
#include "SorvantiAudio/Output/ObservationRejectReason.h"
#include "SorvantiAudio/Output/PCMEventFeed.h"
#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {

// The identity of one output: which producer, which output session, which producer generation
// it plays and the program frame at which it begins.
struct AudioEvidenceOutput {
    UUID producerID{};
    UUID epoch{};  // the output session's outputEpoch
    std::uint64_t generation = 0;
    std::int64_t originFrame = 0;

    friend bool operator==(const AudioEvidenceOutput&, const AudioEvidenceOutput&) = default;
};

// What one output has shown so far: the render events drained for its generation (none when the
// feed could not be read), the latest accepted clock observation in program frames with the
// native reading it came from (none for the offline clock), the status of the latest capture
// and the correlation numbering this update.
struct AudioEvidenceUpdate {
    AudioEvidenceOutput output;
    std::optional<PCMEventFeedDrain> feed{};
    std::optional<PlaybackClockObservation> observation{};
    std::optional<NativeAudioEvidenceReading> nativeReading{};
    AudioEvidenceClockStatus clockStatus = AudioEvidenceClockStatus::unavailable;
    AudioEvidenceCorrelation correlation{};

    friend bool operator==(const AudioEvidenceUpdate&, const AudioEvidenceUpdate&) = default;
};

// Why an output ended. Raw values equal the case names.
enum class AudioEvidenceOutputEnd { finished, interrupted, startFailed, cancelled, exhausted };
// Why a run ended. Raw values equal the case names.
enum class AudioEvidenceRunEnd { finished, cancelled, exhausted };

std::string_view rawValue(AudioEvidenceOutputEnd end);
std::string_view rawValue(AudioEvidenceRunEnd end);
// The case of a raw value; none for any other text.
std::optional<AudioEvidenceOutputEnd> outputEndFromRaw(std::string_view raw);
std::optional<AudioEvidenceRunEnd> runEndFromRaw(std::string_view raw);

// Where clock readings come from: the output session's native clock, or (tests) a closure that
// makes an observation for a program frame and output epoch from the session's offline
// playback position. The closure may throw or return nothing; the reader judges both.
struct AudioPlaybackEvidenceClock {
    using OfflineReader =
        std::function<std::optional<PlaybackClockObservation>(std::int64_t programFrame, const UUID& epoch)>;
    struct OfflineTest {
        OfflineReader read;
    };
    struct Native {};

    std::variant<OfflineTest, Native> source = Native{};

    static AudioPlaybackEvidenceClock offlineTest(OfflineReader read) { return {OfflineTest{std::move(read)}}; }
    static AudioPlaybackEvidenceClock native() { return {Native{}}; }

    bool isNative() const { return std::holds_alternative<Native>(source); }
    // The offline test clock; null for the native one.
    const OfflineTest* offline() const { return std::get_if<OfflineTest>(&source); }
};

// Receives a run's playback evidence. Per output: evidenceBegan once, any number of
// evidenceUpdated, then at most one evidenceEnded with the output's final update; at most one
// evidenceRunEnded per run, after the last output's end; flush after every player tick and at
// cancellation (also after the run end).
//
// A sink is an object: its identity is the object's address, and a player or fan-out holds it by
// shared_ptr. Every call comes synchronously, in order, from the player's thread. Implementations
// must not throw: evidence trouble is the sink's to record, never the player's to handle.
class AudioPlaybackEvidenceSink {
public:
    virtual ~AudioPlaybackEvidenceSink() = default;

    virtual void evidenceBegan(const AudioEvidenceOutput& output) = 0;
    virtual void evidenceUpdated(const AudioEvidenceUpdate& update) = 0;
    virtual void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) = 0;
    virtual void evidenceRunEnded(AudioEvidenceRunEnd reason) = 0;
    virtual void flush() = 0;
};

}  // namespace sorvanti
