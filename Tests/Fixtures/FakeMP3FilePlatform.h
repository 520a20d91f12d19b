#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "SorvantiPlatform/MP3FileError.h"
#include "SorvantiPlatform/MP3FilePlatform.h"

namespace sorvanti::fixtures {

// A scriptable stand-in for the platform's MP3 parser and decoder. Unset answers come from the
// system implementation; set ones replace it.
class FakeMP3FilePlatform final : public MP3FilePlatform {
public:
    // The parser cannot open the file.
    bool parserOpenFails = false;
    // Replaces the packet count; `packetCountError` makes it unreadable.
    std::optional<std::int64_t> packetCount;
    std::optional<MP3FileError::Case> packetCountError;
    // Replaces the packet table; `packetTableError` makes the parser refuse it with that case.
    std::optional<MP3PacketTable> packetTable;
    std::optional<MP3FileError::Case> packetTableError;
    // false decodes the padded stream (delay and padding kept).
    bool gaplessDecoding = true;
    // Called after every decoder read with the number of reads so far on that decoder.
    std::function<void(int)> onDecoderRead;
    // Rewrites the samples of every decoder read: the channels, the frames read and the
    // decoder's frame position before the read.
    std::function<void(std::span<float* const>, std::int64_t, std::int64_t)> shapeSamples;
    // Counts openings of each kind (the fake is shared; the counters are not thread-safe).
    mutable int parserOpenings = 0;
    mutable int decoderOpenings = 0;

    std::unique_ptr<MP3FileParser> openParser(const std::string& path) const override;
    std::unique_ptr<MP3FileDecoder> openDecoder(const std::string& path) const override;
};

}  // namespace sorvanti::fixtures
