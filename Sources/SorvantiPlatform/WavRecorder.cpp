/*
 * Records interleaved float samples to a WAV file through an AudioFileWriter, and reads such a
 * file back into one interleaved buffer. The writer held in file_ is also the open/closed state:
 * the constructor sets it, close() empties it, and write() needs it present. AudioFileError from
 * the layer below is rethrown as WavRecorderError, with the case telling which stage failed.
 */
#include "SorvantiPlatform/WavRecorder.h"

#include <vector>

#include "SorvantiPlatform/AudioFile.h"

namespace sorvanti {

WavRecorder::WavRecorder(const std::filesystem::path& path, int sampleRate, int channels) {
    // Must come before the cast to unsigned below, which would turn -1 channels into 4294967295.
    if (sampleRate < 1 || channels < 1) throw WavRecorderError(WavRecorderError::Case::openFailed, path.string());
    try {
        file_ = std::make_unique<AudioFileWriter>(path, sampleRate, static_cast<std::uint32_t>(channels),
                                                  AudioFileType::wav, true);
        // A player may end without closing its recording (killed, or ended without exit
        // handlers): the header then still describes every frame written.
        file_->keepHeaderCurrent();
    } catch (const AudioFileError& error) {
        throw WavRecorderError(WavRecorderError::Case::openFailed, path.string() + ": " + error.what());
    }
}

WavRecorder::~WavRecorder() {
    try {
        // An exception leaving a destructor would end the process, so a failed close is swallowed
        // here; call close() first to learn of it.
        close();
    } catch (const WavRecorderError&) {
        // Nobody is left to tell; a reader finds the file incomplete.
    }
}

void WavRecorder::write(std::span<const float> interleaved) {
    if (!file_) throw WavRecorderError(WavRecorderError::Case::writeFailed);
    try {
        file_->writeInterleaved(interleaved);
    } catch (const AudioFileError& error) {
        throw WavRecorderError(WavRecorderError::Case::writeFailed, error.what());
    }
}

void WavRecorder::close() {
    if (!file_) return;
    // Taking the writer out first leaves file_ null even when closing throws, so the destructor
    // does not try again and later writes fail.
    const std::unique_ptr<AudioFileWriter> file = std::move(file_);
    try {
        file->close();
    } catch (const AudioFileError& error) {
        throw WavRecorderError(WavRecorderError::Case::writeFailed, error.what());
    }
}

WavRecorder::Contents WavRecorder::read(const std::filesystem::path& path) {
    try {
        const std::unique_ptr<AudioFile> file = AudioFile::openForReading(path);
        const std::uint32_t channels = file->channelCount();
        const std::int64_t frames = file->length();
        std::vector<std::vector<float>> planes(channels, std::vector<float>(static_cast<std::size_t>(frames)));
        std::vector<float*> pointers;
        for (auto& plane : planes) pointers.push_back(plane.data());
        // A short read counts as failure, so a caller does not get the zeros that pre-fill the
        // planes as if they were samples.
        if (file->read(pointers, frames) != frames) throw WavRecorderError(WavRecorderError::Case::readFailed, path.string());
        Contents contents;
        contents.sampleRate = static_cast<int>(file->sampleRate());
        contents.channels = static_cast<int>(channels);
        contents.samples.resize(static_cast<std::size_t>(frames) * channels);
        for (std::size_t frame = 0; frame < static_cast<std::size_t>(frames); ++frame) {
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                // In stereo, frame 3 of channel 1 lands at 3 * 2 + 1 = 7.
                contents.samples[frame * channels + channel] = planes[channel][frame];
            }
        }
        return contents;
    } catch (const AudioFileError& error) {
        throw WavRecorderError(WavRecorderError::Case::readFailed, path.string() + ": " + error.what());
    }
}

}  // namespace sorvanti
