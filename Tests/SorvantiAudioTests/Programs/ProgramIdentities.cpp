// Loads a programme definition against an asset store and prints, as one JSON line, the content
// identity of every used playlist and the revision of every track gain and asset.
// Usage: ProgramIdentities <definition.json> <store>
#include <cstdio>
#include <exception>

#include "SorvantiAudio/Program/LocalHotelProgram.h"

int main(int argc, char** argv) {
    using namespace sorvanti;
    if (argc != 3) return 2;
    try {
        const LocalHotelProgram program = LocalHotelProgram::load(argv[1], argv[2]);
        JsonValue output = JsonValue::object();
        output["contentIDs"] = JsonValue::object();
        for (const auto& [id, contentID] : program.contentIDs()) output["contentIDs"][id] = contentID.sha256;
        output["assets"] = JsonValue::object();
        for (const auto& [hash, asset] : program.assets()) output["assets"][hash] = asset.contentRevision;
        output["gains"] = JsonValue::object();
        for (const auto& [id, gains] : program.normalizedTracks()) {
            output["gains"][id] = JsonValue::object();
            for (const auto& [hash, gain] : gains) output["gains"][id][hash] = gain.revision;
        }
        std::printf("%s\n", writeJson(output).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
