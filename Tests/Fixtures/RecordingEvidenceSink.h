#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"

namespace sorvanti::fixtures {

// An evidence sink that keeps every call it receives, in order, with its arguments. Sinks that
// share a journal also append "<name>:<call>" to it, so that the order across sinks shows.
class RecordingEvidenceSink final : public AudioPlaybackEvidenceSink {
public:
    enum class Kind { began, updated, ended, runEnded, flush };
    struct Call {
        Kind kind = Kind::flush;
        std::optional<AudioEvidenceOutput> output{};       // began
        std::optional<AudioEvidenceUpdate> update{};       // updated, ended
        std::optional<AudioEvidenceOutputEnd> outputEnd{};  // ended
        std::optional<AudioEvidenceRunEnd> runEnd{};        // runEnded
    };

    explicit RecordingEvidenceSink(std::string name = {},
                                   std::shared_ptr<std::vector<std::string>> journal = nullptr);

    void evidenceBegan(const AudioEvidenceOutput& output) override;
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    void flush() override;

    const std::vector<Call>& calls() const { return calls_; }
    // One word per call: "began", "updated", "ended(interrupted)", "runEnded(finished)", "flush".
    std::vector<std::string> sequence() const;
    static std::string word(const Call& call);

private:
    void record(Call call);

    std::string name_;
    std::shared_ptr<std::vector<std::string>> journal_;
    std::vector<Call> calls_;
};

}  // namespace sorvanti::fixtures
