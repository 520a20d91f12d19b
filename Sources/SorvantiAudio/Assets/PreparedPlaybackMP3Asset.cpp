/*
 * Runs an inspected MP3 through the 48 kHz path and records the digests, peaks and frame count of
 * the result. One route resamples a prepared asset with a decode of its own; the other works
 * inside the native inspection's callback, so that a single decode feeds both digests. In the
 * second route a tap sits between decoder and resampler, and errors of the 48 kHz path are held
 * back until a prepared asset is asked for. A playback source is later built anew over the file
 * and its frame count compared with the record.
 */
#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "SorvantiAudio/Assets/MP3AssetFailure.h"
#include "SorvantiAudio/Assets/MP3DecodeMemo.h"
#include "SorvantiAudio/Assets/PlaybackPCMDigest.h"

namespace sorvanti {

namespace {

// Walks the source from frame 0 in whole blocks, the last one cut to what remains, and also
// finishes the digest, so a digest goes through here once and can be read afterwards.
void addBlocks(PlaybackPCMDigest& digest, const PCMFrameSource& source) {
    const std::int64_t frames = source.frameCount();
    for (std::int64_t start = 0; start < frames; start += PlaybackPCMDigest::blockFrames) {
        digest.addBlock(source, start, std::min(PlaybackPCMDigest::blockFrames, frames - start));
    }
    digest.finish();
}

// The digest must be finished and `frames` must count 48 kHz frames, not native ones. The
// algorithm follows the same rate test as the resampler's constructor, so the two have to change
// together.
PlaybackMP3Inspection describe(const MP3AssetInspection& native, std::int64_t frames, const PlaybackPCMDigest& digest) {
    PlaybackMP3Inspection inspection;
    inspection.sourceSHA256 = native.sourceSHA256;
    inspection.native = native;
    inspection.algorithm =
        native.sampleRate == 48000 ? Rational48kPCMSource::passthroughAlgorithm : Rational48kPCMSource::algorithm;
    inspection.sampleRate = 48000;
    inspection.frames = frames;
    inspection.decodedStereoSHA256 = digest.stereoSHA256();
    inspection.samplePeak = digest.samplePeak();
    inspection.decodedMonoSHA256 = digest.monoSHA256();
    inspection.monoSamplePeak = digest.monoSamplePeak();
    return inspection;
}

// The native frames under the resampler: passes them through and digests each one once, in
// order, however they are read; a frame the resampler skips is read for the digest alone.
// Remembers whether the native source failed, which ends the inspection at once.
class NativeDigestTap final : public PCMFrameSource {
public:
    explicit NativeDigestTap(const PCMFrameSource& source) : source_(source) {}

    const std::string& id() const override { return source_.id(); }
    std::int64_t sampleRate() const override { return source_.sampleRate(); }
    std::int64_t frameCount() const override { return source_.frameCount(); }
    StereoFrame frame(std::int64_t at) const override {
        StereoFrame frame;
        readFrames(at, {&frame, 1});
        return frame;
    }
    void readFrames(std::int64_t start, std::span<StereoFrame> out) const override {
        const std::int64_t end = start + static_cast<std::int64_t>(out.size());
        // Splits the request at the first undigested frame. With next_ = 100, a read of 80 frames
        // from 60 gives seen = 100: 40 frames are only re-read, 40 are read and digested. A read
        // from 120 gives seen = 120, and frames 100 to 119 are caught up first.
        const std::int64_t seen = std::clamp(next_, start, end);
        if (seen > start) source_.readFrames(start, out.first(static_cast<std::size_t>(seen - start)));
        if (seen == end) return;
        // Frames skipped since the last read are digested first, in order.
        digestUpTo(start);
        // Here next_ equals `seen` in both cases, which matters because read() takes its position
        // from next_ alone.
        read(out.subspan(static_cast<std::size_t>(seen - start)));
    }

    bool failed() const { return failed_; }
    // Digests the frames not read yet and ends the digest.
    PlaybackPCMDigest& finish() {
        // A resampler that failed or was never built leaves frames unread; reading them here makes
        // the native digest cover the whole stream anyway.
        digestUpTo(source_.frameCount());
        digest_.finish();
        return digest_;
    }

private:
    // Reads and digests the frames from next_ up to `end`, a block at a time.
    void digestUpTo(std::int64_t end) const {
        while (next_ < end) {
            const std::int64_t count = std::min(end - next_, std::int64_t{PlaybackPCMDigest::blockFrames});
            skipped_.resize(static_cast<std::size_t>(count));
            read(skipped_);
        }
    }
    // Frames next_ ... next_ + out.size() - 1, digested.
    void read(std::span<StereoFrame> out) const {
        // Only the source's read is guarded, so failed_ speaks for the native decode alone. On a
        // throw next_ has not moved and nothing of this block is digested.
        try {
            source_.readFrames(next_, out);
        } catch (...) {
            failed_ = true;
            throw;
        }
        digest_.addFrames(out);
        next_ += static_cast<std::int64_t>(out.size());
    }

    const PCMFrameSource& source_;
    // Built with false, and only its stereo results are used; the digests whose mono results are
    // recorded are built with true.
    mutable PlaybackPCMDigest digest_{false};
    // First frame not yet digested; every frame below it has been digested exactly once. Mutable
    // because reading is const in the interface.
    mutable std::int64_t next_ = 0;
    mutable bool failed_ = false;
    mutable std::vector<StereoFrame> skipped_;
};

}  // namespace

PreparedPlaybackMP3Asset PreparedPlaybackMP3Asset::prepare(const PreparedMP3Asset& native) {
    auto resampled = std::make_shared<Rational48kPCMSource>(native.makeSource());
    PlaybackPCMDigest digest(true);
    addBlocks(digest, *resampled);
    // A change after the last block is seen by opening the file once more.
    native.makeSource();
    return PreparedPlaybackMP3Asset(describe(native.inspection(), resampled->frameCount(), digest), native);
}

PlaybackMP3Pass PlaybackMP3Pass::inspect(const std::string& path, const std::string& expectedSHA256,
                                         std::int64_t maximumSourceBytes, std::int64_t maximumSeconds,
                                         std::shared_ptr<const MP3FilePlatform> platform, MP3DecodeMemo* memo) {
    if (!platform) platform = MP3FilePlatform::system();
    // An entry is looked up by digest, platform and length limit. The byte limit is not part of
    // the lookup, but it is passed to the inspection again on a hit.
    if (const MP3DecodeMemo::Entry* known = memo ? memo->find(expectedSHA256, platform.get(), maximumSeconds) : nullptr) {
        // A hit still sends the file through the native inspection, with the remembered result as
        // last argument and a callback that reads no frames. If this throws, the reuse is not
        // counted.
        PreparedMP3Asset native = PreparedMP3Asset::inspect(
            path, expectedSHA256, maximumSourceBytes, maximumSeconds, platform,
            [](const MP3PCMSource&) -> PreparedMP3Asset::DecodedMusic { return {}; }, &known->native);
        memo->countReuse();
        return PlaybackMP3Pass(std::move(native), known->playback, nullptr);
    }
    // Taken before `platform` is moved into the call below, since the memo entry needs the same
    // pointer that the lookup compares.
    const MP3FilePlatform* decoder = platform.get();
    std::int64_t frames = 0;
    std::optional<PlaybackPCMDigest> playback;
    // Holds an error of the 48 kHz path, so that it does not leave the callback and end the native
    // inspection.
    std::exception_ptr failure;
    PreparedMP3Asset native = PreparedMP3Asset::inspect(
        path, expectedSHA256, maximumSourceBytes, maximumSeconds, std::move(platform),
        [&](const MP3PCMSource& source) -> PreparedMP3Asset::DecodedMusic {
            // The resampler holds a handle to the tap; the tap only refers to the source, which
            // outlives both.
            auto tap = std::make_shared<NativeDigestTap>(source);
            std::optional<Rational48kPCMSource> resampled;
            try {
                // Throws for a rate other than 44100 or 48000, such as 32000, or for more than an
                // hour of frames. `resampled` then stays empty and the tap alone digests the
                // stream.
                resampled.emplace(tap);
            } catch (...) {
                failure = std::current_exception();
            }
            if (resampled && resampled->passthrough()) {
                // A 48 kHz stream passes through unchanged: one digest serves both, and every
                // failure is the native decode's.
                playback.emplace(true);
                addBlocks(*playback, source);
                frames = source.frameCount();
                return {playback->stereoSHA256(), playback->samplePeak()};
            }
            if (resampled) {
                try {
                    playback.emplace(true);
                    addBlocks(*playback, *resampled);
                    frames = resampled->frameCount();
                } catch (...) {
                    // The native decode's failure ends the inspection, as it would have alone.
                    if (tap->failed()) throw;
                    // `playback` may be half filled now, but it is not read once a failure is
                    // stored.
                    failure = std::current_exception();
                }
            }
            const PlaybackPCMDigest& music = tap->finish();
            return {music.stereoSHA256(), music.samplePeak()};
        });
    PlaybackMP3Inspection inspection;
    // Each way through the callback that stores no failure has filled `playback`, so the
    // dereference holds. A failed pass keeps a default inspection and is not recorded in the memo.
    if (!failure) {
        inspection = describe(native.inspection(), frames, *playback);
        if (memo) {
            memo->record(expectedSHA256, {.platform = decoder,
                                          .maximumSeconds = maximumSeconds,
                                          .native = native.inspection(),
                                          .playback = inspection});
        }
    }
    return PlaybackMP3Pass(std::move(native), std::move(inspection), failure);
}

PreparedPlaybackMP3Asset PlaybackMP3Pass::prepare() const {
    // As `prepare` at this point: the file must still be the one inspected.
    native_.makeSource();
    // The exception stays stored, so each call that gets this far throws it again. Without this
    // line a failed pass would hand out an empty inspection with zero frames.
    if (failure_) std::rethrow_exception(failure_);
    return PreparedPlaybackMP3Asset(inspection_, native_);
}

std::shared_ptr<Rational48kPCMSource> PreparedPlaybackMP3Asset::makeSource() const {
    auto source = std::make_shared<Rational48kPCMSource>(native_.makeSource(), "mp3-48k-" + inspection_.decodedStereoSHA256);
    // The 48 kHz count grows strictly with the native one (147 frames give 160, 148 give 162), so
    // any change of length shows up here.
    if (source->frameCount() != inspection_.frames) throw MP3AssetFailure(MP3AssetFailure::Case::sourceChanged);
    return source;
}

// The keys must stay equal to those fromJson asks for, or a written record can no longer be read
// back.
JsonValue PlaybackMP3Inspection::json() const {
    JsonValue object = JsonValue::object();
    object["sourceSHA256"] = sourceSHA256;
    object["native"] = native.json();
    object["algorithm"] = algorithm;
    object["sampleRate"] = sampleRate;
    object["frames"] = frames;
    object["decodedStereoSHA256"] = decodedStereoSHA256;
    object["samplePeak"] = samplePeak;
    object["decodedMonoSHA256"] = decodedMonoSHA256;
    object["monoSamplePeak"] = monoSamplePeak;
    return object;
}

PlaybackMP3Inspection PlaybackMP3Inspection::fromJson(const JsonObjectReader& object) {
    PlaybackMP3Inspection inspection;
    inspection.sourceSHA256 = object.string("sourceSHA256");
    inspection.native = MP3AssetInspection::fromJson(object.value("native").object());
    inspection.algorithm = object.string("algorithm");
    inspection.sampleRate = object.integer<std::int64_t>("sampleRate");
    inspection.frames = object.integer<std::int64_t>("frames");
    inspection.decodedStereoSHA256 = object.string("decodedStereoSHA256");
    inspection.samplePeak = object.number("samplePeak");
    inspection.decodedMonoSHA256 = object.string("decodedMonoSHA256");
    inspection.monoSamplePeak = object.number("monoSamplePeak");
    return inspection;
}

}  // namespace sorvanti
