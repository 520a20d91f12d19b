#pragma once

#include <memory>
#include <vector>

#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiSupport/Error.h"

namespace sorvanti {

class AudioEvidenceFanoutError : public Error {
    SORVANTI_ERROR_CASES(AudioEvidenceFanoutError, invalidCount, duplicateSink)
};

// One sink that feeds several: every call goes, with the same arguments, to each sink in list
// order. Holds its sinks for its own lifetime. Same thread rules as any sink.
class AudioEvidenceFanout final : public AudioPlaybackEvidenceSink {
public:
    static constexpr std::size_t maximumSinks = 8;

    // Throws invalidCount unless 1...8 sinks are given (a null entry is no sink and counts as a
    // wrong list), duplicateSink when one object is listed twice.
    explicit AudioEvidenceFanout(std::vector<std::shared_ptr<AudioPlaybackEvidenceSink>> sinks);

    const std::vector<std::shared_ptr<AudioPlaybackEvidenceSink>>& sinks() const { return sinks_; }

    void evidenceBegan(const AudioEvidenceOutput& output) override;
    void evidenceUpdated(const AudioEvidenceUpdate& update) override;
    void evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) override;
    void evidenceRunEnded(AudioEvidenceRunEnd reason) override;
    void flush() override;

private:
    std::vector<std::shared_ptr<AudioPlaybackEvidenceSink>> sinks_;
};

}  // namespace sorvanti
