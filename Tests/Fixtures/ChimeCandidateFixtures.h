#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/Assets/AssetManifest.h"
#include "SorvantiAudio/Program/PreparedChimeCandidate.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::fixtures {

// A chime candidate directory of two clips made at test time, of hotel "hotel-tokyo" (the
// release fixture's hotel): a 0.5 s tone whose sample peak is exactly 0.5 (rule A at 09:00, fades
// of 4800 frames out and 9600 back in) and a silent 0.5 s clip (rule B at 18:00). The manifest is
// a JSON value that a test may change before `write` puts it on disk and returns its identity.
// Rule ids are lower-case UUID texts, as candidate manifests carry them. One test uses one
// fixture; everything lives in its own scratch directory.
class ChimeCandidateFixture {
public:
    static inline const std::string hotel = "hotel-tokyo";
    static inline const std::string ruleA = "0b9c6d3e-41aa-4f7c-9d22-5a1e6b7c8d90";
    static inline const std::string ruleB = "5f0e4a2b-9c1d-4e3f-8a7b-6c5d4e3f2a1b";

    ChimeCandidateFixture();

    const std::filesystem::path& directory() const { return directory_; }
    const AssetManifest& tone() const { return tone_; }
    const AssetManifest& silence() const { return silence_; }

    JsonValue manifest;

    // Writes "manifest.json" (replacing the previous one) and returns its lower-case digest.
    std::string write(const std::string& bytes);
    std::string write();
    PreparedChimeCandidate load();
    JsonValue& rule(std::size_t index) { return manifest["entries"][index]; }

private:
    AssetManifest importClip(const std::string& name, std::function<float(std::int64_t, int)> sample);
    JsonValue baseManifest() const;

    testing::ScratchDirectory scratch_{"chime-candidate"};
    std::filesystem::path directory_ = scratch_ / "candidate";
    AssetManifest tone_;
    AssetManifest silence_;
};

}  // namespace sorvanti::fixtures
