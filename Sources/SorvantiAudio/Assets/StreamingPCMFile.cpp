/*
 * Serves a mono or stereo linear PCM file frame by frame from one cached block. The constructor
 * settles format, length and buffers, so later reads only have to check the index. A frame outside
 * the block triggers a refill, which seeks if needed, reads, checks the samples and only then
 * marks the block as valid. After a failed refill the cache is empty and the next call tries
 * again.
 */
#include "SorvantiAudio/Assets/StreamingPCMFile.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiCore/PCMPlaybackError.h"

namespace sorvanti {

StreamingPCMFile::StreamingPCMFile(const std::filesystem::path& url, std::string id) : id_(std::move(id)) {
    if (id_.empty()) throw PCMPlaybackError(PCMPlaybackError::Case::invalidClip);
    file_ = AudioFile::openForReading(url);
    const double rate = file_->sampleRate();
    channels_ = file_->channelCount();
    if (file_->formatID() != AudioFileFormatID::linearPCM || (rate != 44100.0 && rate != 48000.0) ||
        (channels_ != 1 && channels_ != 2)) {
        throw AudioFileFailure(AudioFileFailure::Case::unsupportedFormat);
    }
    const std::int64_t length = file_->length();
    if (length < 1 || length > maximumFrames) throw AudioFileFailure(AudioFileFailure::Case::emptyOrTooLong);
    try {
        // One vector per channel; pointers_ refers to their storage, so the vectors must not be
        // resized later.
        buffer_.assign(channels_, std::vector<float>(cacheCapacity));
        for (auto& channel : buffer_) pointers_.push_back(channel.data());
    } catch (const std::bad_alloc&) {
        throw AudioFileFailure(AudioFileFailure::Case::allocationFailed);
    }
    sampleRate_ = static_cast<std::int64_t>(rate);
    frameCount_ = length;
}

StereoFrame StreamingPCMFile::frame(std::int64_t at) const {
    if (at < 0 || at >= frameCount_) throw PCMPlaybackError(PCMPlaybackError::Case::invalidFrame);
    // Loads the aligned block around `at`; the mask rounds down correctly only for a power-of-two
    // capacity.
    if (cacheStart_ < 0 || at < cacheStart_ || at >= cacheStart_ + cacheCount_) refill(at & ~(cacheCapacity - 1));
    const auto offset = static_cast<std::size_t>(at - cacheStart_);
    const float left = buffer_[0][offset];
    // A mono file puts its one channel on both sides.
    const float right = channels_ == 2 ? buffer_[1][offset] : left;
    return {left, right};
}

void StreamingPCMFile::refill(std::int64_t start) const {
    // Emptied first, so that a failed refill leaves no stale block behind.
    cacheStart_ = -1;
    cacheCount_ = 0;
    // Sequential reading already stands at the right position and skips the seek.
    if (file_->framePosition() != start) file_->setFramePosition(start);
    const std::int64_t count = std::min(frameCount_ - start, cacheCapacity);
    const std::int64_t got = file_->read(pointers_, count);
    ++readOperations_;
    // `count` is already cut to the file's length, so a shorter read is an error and not the
    // normal end.
    if (got != count) throw AudioFileFailure(AudioFileFailure::Case::incompleteRead);
    for (const auto& channel : buffer_) {
        for (std::int64_t i = 0; i < count; ++i) {
            // Written as a negation so that NaN, for which the comparison is false, is rejected
            // too.
            if (!(std::fabs(channel[static_cast<std::size_t>(i)]) <= 1.0f)) {
                throw AudioFileFailure(AudioFileFailure::Case::invalidSamples);
            }
        }
    }
    cacheStart_ = start;
    cacheCount_ = count;
    peakCachedFrames_ = std::max(peakCachedFrames_, count);
}

}  // namespace sorvanti
