#pragma once

#include <string>

#include "SorvantiCore/PCMFrameSource.h"

namespace sorvanti {

// Gives an MP3 frame source a track's id: a playlist track's source must report the track id.
// Everything else is the wrapped source's, failures included.
class IdentifiedMP3Source final : public PCMFrameSource {
public:
    IdentifiedMP3Source(std::string id, PCMFrameSourceHandle source) : id_(std::move(id)), source_(std::move(source)) {}

    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return source_->sampleRate(); }
    std::int64_t frameCount() const override { return source_->frameCount(); }
    StereoFrame frame(std::int64_t at) const override { return source_->frame(at); }

private:
    std::string id_;
    PCMFrameSourceHandle source_;
};

}  // namespace sorvanti
