#include "SorvantiPlatform/WavRecorder.h"

#include <sndfile.h>

namespace sorvanti {

WavRecorder::WavRecorder(const std::filesystem::path& path, int sampleRate, int channels) : channels_(channels) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) throw WavRecorderError(WavRecorderError::Case::openFailed, path.string());
}

WavRecorder::~WavRecorder() { close(); }

void WavRecorder::write(std::span<const float> interleaved) {
    if (file_ == nullptr) throw WavRecorderError(WavRecorderError::Case::writeFailed);
    const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels_));
    if (sf_writef_float(static_cast<SNDFILE*>(file_), interleaved.data(), frames) != frames) {
        throw WavRecorderError(WavRecorderError::Case::writeFailed);
    }
}

void WavRecorder::close() {
    if (file_ != nullptr) {
        sf_close(static_cast<SNDFILE*>(file_));
        file_ = nullptr;
    }
}

WavRecorder::Contents WavRecorder::read(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw WavRecorderError(WavRecorderError::Case::readFailed, path.string());
    Contents contents;
    contents.sampleRate = info.samplerate;
    contents.channels = info.channels;
    contents.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const auto got = sf_readf_float(file, contents.samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames) throw WavRecorderError(WavRecorderError::Case::readFailed, path.string());
    return contents;
}

}  // namespace sorvanti
