/*
 * Serves an MP3's music frames from a cache of one block, filled from the decoder on demand.
 * `frame` and `readFrames` both go through `cache`, which checks the failure flag and the range
 * and calls `loadBlock` on a miss. That positions the decoder, has `read` fill and check the
 * channel buffers, and publishes the block last. Callers count music frames, while decoder
 * positions lie `timeline_.leadingFrames` higher. The const methods change the cache and the
 * decoder without a lock.
 */
#include "SorvantiAudio/Assets/MP3PCMSource.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "SorvantiAudio/Assets/AudioFileFailure.h"
#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiCore/PCMPlaybackError.h"
#include "SorvantiSupport/CheckedMath.h"

namespace sorvanti {
namespace {

void requireSnapshot(const std::string& path, const MP3FileSnapshot& expected) {
    MP3FileSnapshot now;
    try {
        now = MP3FileSnapshot::read(path);
    } catch (const MP3AssetFailure&) {
        // A file that is gone or no longer acceptable has changed since it was inspected.
        throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);
    }
    if (now != expected) throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);
}

}  // namespace

MP3PCMSource::MP3PCMSource(std::string path, MP3FileSnapshot snapshot, std::string id, std::int64_t maximumSeconds,
                           std::shared_ptr<const MP3FilePlatform> platform)
    : id_(std::move(id)), path_(std::move(path)), snapshot_(snapshot) {
    if (!platform) platform = MP3FilePlatform::system();
    requireSnapshot(path_, snapshot_);
    decoder_ = platform->openDecoder(path_);
    const std::int64_t rate = decoder_->sampleRate();
    const std::int64_t channels = decoder_->channelCount();
    if (!decoder_->isMPEGLayer3() || (rate != 44100 && rate != 48000) || channels < 1 || channels > 2) {
        throw AudioFileFailure(AudioFileFailure::Case::unsupportedFormat);
    }
    const std::int64_t length = decoder_->length();
    // A negative limit counts as 0, which refuses every file. 600 seconds at 44100 Hz allow
    // 26,460,000 frames. If the product has no value, the upper bound is not applied.
    const auto limit = checked::multiply(std::max<std::int64_t>(maximumSeconds, 0), rate);
    if (length < 1 || (limit && length > *limit)) {
        throw AudioFileFailure(AudioFileFailure::Case::emptyOrTooLong);
    }
    timeline_ = MP3PlaybackTimeline::inspect(path_, snapshot_.size, length, rate, channels, *platform);
    try {
        channel0_.assign(static_cast<std::size_t>(blockFrames), 0.0f);
        if (channels == 2) channel1_.assign(static_cast<std::size_t>(blockFrames), 0.0f);
    } catch (const std::bad_alloc&) {
        throw AudioFileFailure(AudioFileFailure::Case::allocationFailed);
    }
    // The decoder and the timeline each opened the file by path, so this second comparison covers
    // the time they took.
    requireSnapshot(path_, snapshot_);
    frameCount_ = timeline_.musicFrames;
    sampleRate_ = rate;
    channels_ = channels;
}

// Fills the channel buffers from the decoder's current position. Anything but exactly `count`
// frames is a failure, so callers never see a partly filled block.
void MP3PCMSource::read(std::int64_t count) const {
    float* buffers[2] = {channel0_.data(), channels_ == 2 ? channel1_.data() : channel0_.data()};
    std::int64_t got = decoder_->read(std::span<float* const>(buffers, static_cast<std::size_t>(channels_)), count);
    ++readOperations_;
    if (got != count) throw AudioFileFailure(AudioFileFailure::Case::incompleteRead);
    // |x| <= 1 is false for NaN and infinities too; one test per block keeps the loop branch-free.
    bool valid = true;
    for (std::int64_t c = 0; c < channels_; ++c) {
        const float* samples = buffers[c];
        for (std::int64_t i = 0; i < count; ++i) valid &= std::fabs(samples[i]) <= 1.0f;
    }
    if (!valid) throw AudioFileFailure(AudioFileFailure::Case::invalidSamples);
}

void MP3PCMSource::loadBlock(std::int64_t blockStart) const {
    // The cache is emptied before its buffers are overwritten; otherwise a failure partway would
    // leave the old range describing new samples.
    cacheStart_ = -1;
    cacheCount_ = 0;
    requireSnapshot(path_, snapshot_);
    const std::int64_t target = timeline_.leadingFrames + blockStart;
    if (decoder_->framePosition() != target) {
        // With 1105 leading frames, block 4096 has target 5201: the start is clamped to 0, and
        // reads of 4096 and 1105 frames are discarded.
        std::int64_t position = std::max<std::int64_t>(0, target - warmupFrames);
        decoder_->setFramePosition(position);
        ++seekOperations_;
        while (position < target) {
            std::int64_t count = std::min(blockFrames, target - position);
            read(count);
            seekWarmupFrames_ += count;
            position += count;
        }
    }
    // The last block may be short: of 10000 frames, the block at 8192 holds 1808.
    const std::int64_t count = std::min(blockFrames, frameCount_ - blockStart);
    read(count);
    requireSnapshot(path_, snapshot_);
    cacheStart_ = blockStart;
    cacheCount_ = count;
    peakCachedFrames_ = std::max(peakCachedFrames_, count);
}

void MP3PCMSource::cache(std::int64_t at) const {
    if (failed_) throw AudioFileFailure(AudioFileFailure::Case::incompleteRead);
    // Thrown outside the try block below, so a bad index does not mark the source as failed.
    if (at < 0 || at >= frameCount_) throw PCMPlaybackError(PCMPlaybackError::Case::invalidFrame);
    if (at < cacheStart_ || at >= cacheStart_ + cacheCount_) {
        try {
            // Clearing the low bits rounds down to a block start (5000 becomes 4096), which works
            // only while `blockFrames` is a power of two.
            loadBlock(at & ~std::int64_t{blockFrames - 1});
        } catch (...) {
            failed_ = true;
            cacheStart_ = -1;
            cacheCount_ = 0;
            throw;
        }
    }
}

StereoFrame MP3PCMSource::frame(std::int64_t at) const {
    cache(at);
    const std::size_t i = static_cast<std::size_t>(at - cacheStart_);
    return StereoFrame(channel0_[i], channels_ == 2 ? channel1_[i] : channel0_[i]);
}

// An empty span returns without any check. A range that runs past the end fills the frames before
// the end, then throws.
void MP3PCMSource::readFrames(std::int64_t start, std::span<StereoFrame> out) const {
    const std::int64_t end = start + static_cast<std::int64_t>(out.size());
    StereoFrame* to = out.data();
    for (std::int64_t at = start; at < end;) {
        cache(at);
        // Copies up to the end of the block or the request: 200 frames from 4000 come as 96 from
        // the first block and 104 from the next.
        const std::int64_t stop = std::min(end, cacheStart_ + cacheCount_);
        const float* left = channel0_.data() + (at - cacheStart_);
        const float* right = (channels_ == 2 ? channel1_.data() : channel0_.data()) + (at - cacheStart_);
        for (std::int64_t i = 0; i < stop - at; ++i) *to++ = StereoFrame(left[i], right[i]);
        at = stop;
    }
}

}  // namespace sorvanti
