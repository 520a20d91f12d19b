/*
 * Puts scripted answers in front of the real MP3 parser and decoder, or in place of the parser
 * altogether. The parsers look at the script on each call, so later changes to it count, and the
 * platform object must outlive them. The decoder wrapper instead copies its callbacks when it is
 * opened.
 */
#include "Fixtures/FakeMP3FilePlatform.h"

namespace sorvanti::fixtures {
namespace {

class FakeParser final : public MP3FileParser {
public:
    FakeParser(const FakeMP3FilePlatform& script, std::unique_ptr<MP3FileParser> real)
        : script_(script), real_(std::move(real)) {}

    std::int64_t audioDataPacketCount() override {
        // The error is checked first, so it wins when a count is set as well.
        if (script_.packetCountError) throw MP3FileError(*script_.packetCountError);
        if (script_.packetCount) return *script_.packetCount;
        return real_->audioDataPacketCount();
    }
    MP3PacketTable packetTableInfo() override {
        if (script_.packetTableError) throw MP3FileError(*script_.packetTableError);
        if (script_.packetTable) return *script_.packetTable;
        return real_->packetTableInfo();
    }

private:
    const FakeMP3FilePlatform& script_;
    std::unique_ptr<MP3FileParser> real_;
};

// Answers from the script without touching the file, for synthetic bytes the real parser would
// not accept.
class ScriptedParser final : public MP3FileParser {
public:
    explicit ScriptedParser(const FakeMP3FilePlatform& script) : script_(script) {}
    std::int64_t audioDataPacketCount() override {
        if (script_.packetCountError) throw MP3FileError(*script_.packetCountError);
        // Dereferenced without a check: openParser picks this class only when packetCount is set,
        // and it must stay set while the parser is in use.
        return *script_.packetCount;
    }
    MP3PacketTable packetTableInfo() override {
        if (script_.packetTableError) throw MP3FileError(*script_.packetTableError);
        if (!script_.packetTable) throw MP3FileError(MP3FileError::Case::unsupportedProperty);
        return *script_.packetTable;
    }

private:
    const FakeMP3FilePlatform& script_;
};

class ObservedDecoder final : public MP3FileDecoder {
public:
    ObservedDecoder(const FakeMP3FilePlatform& script, std::unique_ptr<MP3FileDecoder> real)
        : observer_(script.onDecoderRead), shape_(script.shapeSamples), real_(std::move(real)) {}
    bool isMPEGLayer3() const override { return real_->isMPEGLayer3(); }
    std::int64_t sampleRate() const override { return real_->sampleRate(); }
    std::int64_t channelCount() const override { return real_->channelCount(); }
    std::int64_t length() const override { return real_->length(); }
    std::int64_t framePosition() const override { return real_->framePosition(); }
    void setFramePosition(std::int64_t position) override { real_->setFramePosition(position); }
    std::int64_t read(std::span<float* const> channels, std::int64_t count) override {
        // Taken before the read, which moves the position on; shape_ needs to know where the
        // samples start.
        const std::int64_t position = real_->framePosition();
        std::int64_t got = real_->read(channels, count);
        // The span is narrowed to the decoder's own channels, so it must hold at least that many.
        // Shaping comes before the observer, which thus runs once the samples are final.
        if (shape_) shape_(channels.first(static_cast<std::size_t>(real_->channelCount())), got, position);
        if (observer_) observer_(++reads_);
        return got;
    }

private:
    std::function<void(int)> observer_;
    std::function<void(std::span<float* const>, std::int64_t, std::int64_t)> shape_;
    std::unique_ptr<MP3FileDecoder> real_;
    int reads_ = 0;
};

}  // namespace

std::unique_ptr<MP3FileParser> FakeMP3FilePlatform::openParser(const std::string& path) const {
    // Counted before any failure, so refused openings are included.
    ++parserOpenings;
    if (parserOpenFails) throw MP3FileError(MP3FileError::Case::invalidFile);
    // Needs the count plus a table or table error, and then never opens the path. A count alone
    // still takes the table from the real file.
    if (packetCount && (packetTable || packetTableError)) return std::make_unique<ScriptedParser>(*this);
    return std::make_unique<FakeParser>(*this, openMP3ContainerParser(path));
}

std::unique_ptr<MP3FileDecoder> FakeMP3FilePlatform::openDecoder(const std::string& path) const {
    ++decoderOpenings;
    auto decoder = openMPG123Decoder(path, gaplessDecoding);
    // Decided at opening: a callback set afterwards does not reach a decoder that is already open.
    if (onDecoderRead || shapeSamples) return std::make_unique<ObservedDecoder>(*this, std::move(decoder));
    return decoder;
}

}  // namespace sorvanti::fixtures
