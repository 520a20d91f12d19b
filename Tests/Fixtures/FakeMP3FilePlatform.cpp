#include "Fixtures/FakeMP3FilePlatform.h"

namespace sorvanti::fixtures {
namespace {

class FakeParser final : public MP3FileParser {
public:
    FakeParser(const FakeMP3FilePlatform& script, std::unique_ptr<MP3FileParser> real)
        : script_(script), real_(std::move(real)) {}

    std::int64_t audioDataPacketCount() override {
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

}  // namespace

std::unique_ptr<MP3FileParser> FakeMP3FilePlatform::openParser(const std::string& path) const {
    ++parserOpenings;
    if (parserOpenFails) throw MP3FileError(MP3FileError::Case::invalidFile);
    if (packetCount && (packetTable || packetTableError)) return std::make_unique<ScriptedParser>(*this);
    return std::make_unique<FakeParser>(*this, openMP3ContainerParser(path));
}

std::unique_ptr<MP3FileDecoder> FakeMP3FilePlatform::openDecoder(const std::string& path) const {
    ++decoderOpenings;
    return openMPG123Decoder(path, gaplessDecoding);
}

}  // namespace sorvanti::fixtures
