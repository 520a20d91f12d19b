/*
 * Passes each evidence call on to a list of sinks, one after another on the caller's thread. The
 * constructor takes over the list and refuses one that is empty, too long or holds a null or
 * repeated sink, which is why the forwarding loops call through every pointer without a test.
 */
#include "SorvantiAudio/Output/AudioEvidenceFanout.h"

#include <algorithm>
#include <set>

namespace sorvanti {

namespace {
using F = AudioEvidenceFanoutError;
}

AudioEvidenceFanout::AudioEvidenceFanout(std::vector<std::shared_ptr<AudioPlaybackEvidenceSink>> sinks)
    : sinks_(std::move(sinks)) {
    // The checks look at sinks_, since the parameter has already been moved from.
    if (sinks_.empty() || sinks_.size() > maximumSinks ||
        std::any_of(sinks_.begin(), sinks_.end(), [](const auto& sink) { return sink == nullptr; })) {
        throw F(F::Case::invalidCount);
    }
    // Compares object addresses: two separate sinks of the same class pass, while one object held
    // by two list entries is refused.
    std::set<const AudioPlaybackEvidenceSink*> seen;
    for (const auto& sink : sinks_) {
        if (!seen.insert(sink.get()).second) throw F(F::Case::duplicateSink);
    }
}

void AudioEvidenceFanout::evidenceBegan(const AudioEvidenceOutput& output) {
    for (const auto& sink : sinks_) sink->evidenceBegan(output);
}

void AudioEvidenceFanout::evidenceUpdated(const AudioEvidenceUpdate& update) {
    for (const auto& sink : sinks_) sink->evidenceUpdated(update);
}

void AudioEvidenceFanout::evidenceEnded(const AudioEvidenceUpdate& finalUpdate, AudioEvidenceOutputEnd reason) {
    for (const auto& sink : sinks_) sink->evidenceEnded(finalUpdate, reason);
}

void AudioEvidenceFanout::evidenceRunEnded(AudioEvidenceRunEnd reason) {
    for (const auto& sink : sinks_) sink->evidenceRunEnded(reason);
}

void AudioEvidenceFanout::flush() {
    for (const auto& sink : sinks_) sink->flush();
}

}  // namespace sorvanti
