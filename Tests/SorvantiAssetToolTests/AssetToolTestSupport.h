#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/LocalProgramFixtures.h"
#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAssetTool/AssetTool.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti::testing {

// A release fixture's asset store, a release store beside it and the request documents the
// tool reads for them: lane a plays playlist "main" from 00:00 UTC.
struct ReleaseRequestSite {
    fixtures::ReleaseFixture fixture{4};

    std::filesystem::path store() const { return fixture.storeDirectory(); }

    TrackLoudness loudness(int index) const { return fixtures::patternLoudness(fixture.asset(index).manifest, -20); }

    // The fixture's programme as version 2, every track with its loudness record.
    LocalHotelProgramDefinition definition(const std::vector<int>& indices, const std::string& revision = "r1") const {
        LocalHotelProgramDefinition definition = fixture.definition(indices, revision);
        definition.schemaVersion = 2;
        PlaylistNormalization normalization{.policy = {.targetLUFS = -23, .maximumTruePeakDBTP = -1, .maximumBoostDB = 6},
                                            .tracks = {}};
        for (int index : indices) normalization.tracks.push_back(loudness(index));
        definition.playlists.at(0).normalization = normalization;
        return definition;
    }

    JsonValue initializeRequest(const LocalHotelProgramDefinition& definition) const {
        JsonValue request = common("initialize");
        request["definition"] = definition.toJson();
        return request;
    }

    // Appends the fixture assets at `indices` to "main" at 00:00 of lane "A".
    JsonValue appendRequest(const HotelReleaseSelection& expected, const std::vector<int>& indices) const {
        JsonValue request = common("append");
        request["expectedSelection"] = expected.toJson();
        JsonValue addition = JsonValue::object();
        addition["lane"] = "A";
        addition["startsAt"] = "00:00";
        addition["expectedPlaylistID"] = "main";
        addition["sourceHashes"] = JsonValue::array();
        addition["measurements"] = JsonValue::array();
        for (int index : indices) {
            addition["sourceHashes"].push_back(fixture.hash(index));
            addition["measurements"].push_back(loudness(index).toJson());
        }
        request["addition"] = std::move(addition);
        return request;
    }

    // Writes the document (or raw bytes) as a new request file and returns its path.
    std::filesystem::path writeBytes(const std::string& bytes) {
        const std::filesystem::path path = fixture.directory() / ("request-" + std::to_string(++requests) + ".json");
        writeTestFile(path, bytes);
        return path;
    }
    std::filesystem::path write(const JsonValue& request) { return writeBytes(writeJson(request)); }

    // Runs `release` in this process.
    std::string release(const JsonValue& request) { return AssetTool::release(write(request)); }

    // Opens the store the way the player does, which fails while anyone else still holds it.
    std::optional<HotelReleaseSelection> selection() const {
        const HotelReleaseStore store(this->store(), fixtures::ReleaseFixture::hotelID, HotelReleaseLimits::standard());
        return store.selection();
    }

private:
    JsonValue common(const std::string& operation) const {
        JsonValue request = JsonValue::object();
        request["operation"] = operation;
        request["hotelID"] = fixtures::ReleaseFixture::hotelID;
        request["releaseStore"] = store().string();
        request["assetStore"] = fixture.assetStore().string();
        return request;
    }

    int requests = 0;
};

// A printed release result read back.
inline ReleaseResult releaseResultOf(const std::string& document) {
    const JsonObjectReader object = JsonObjectReader::parse(document);
    object.requireExactKeys({"assetCount", "deviceApplied", "releaseID", "reused", "selection"});
    return ReleaseResult{.selection = HotelReleaseSelection::fromJson(object.object("selection")),
                         .releaseID = object.string("releaseID"),
                         .assetCount = object.int64("assetCount"),
                         .reused = object.boolean("reused"),
                         .deviceApplied = object.boolean("deviceApplied")};
}

}  // namespace sorvanti::testing
