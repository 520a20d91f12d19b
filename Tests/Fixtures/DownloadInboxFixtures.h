#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures/ReleaseFixtures.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiAudio/ReleaseStore/DownloadedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseSelection.h"

namespace sorvanti::fixtures {

// What the device transport left in an inbox for one server assignment.
struct InboxRelease {
    DownloadedHotelAssignment assignment;
    // The selection of the inbox's own store after the release was activated there.
    HotelReleaseSelection selection;
    // The release's "manifest.json", as the server published it.
    std::string manifestBytes;
};

// A download inbox laid out as the device transport leaves it after receiving a complete
// release, built in three parts:
//   identity       "identity.json" {"deviceID", "hotelID", "serverURL"} (made by the constructor)
//   installed store "installed/": a release store of the hotel holding the assigned release,
//                   registered from its published manifest bytes and activated there (install)
//   installed record "installed-record.json" {"assignment", "selection"} (install, writeRecord)
//
//   ReleaseFixture releases;
//   DownloadInboxFixture inbox(releases, releases.directory() / "inbox");
//   const InboxRelease first = inbox.install(inbox.definition({0}), 1);
//   store.installDownloaded(inbox.request(), std::nullopt);      // the player's store
//   const InboxRelease second = inbox.install(inbox.definition({0, 1}), 2);  // an append
//
// Releases are programmes of schema version 2 (normalised playlists), the only kind the
// installer takes. Everything is private (directories 0700, files 0600). The release fixture
// provides the assets and must outlive the inbox. Not thread-safe; opens the inbox's store only
// inside install, so tests and the installer may use the inbox freely in between.
class DownloadInboxFixture {
public:
    static inline const std::string deviceID = "device-0001";
    static inline const std::string serverURL = "https://manage.sorvanti.test";

    // Creates `directory` (which must not exist) and writes its identity for deviceID,
    // ReleaseFixture::hotelID and serverURL.
    DownloadInboxFixture(const ReleaseFixture& releases, std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }
    // "installed/releases/<releaseID>": the inbox store's copy of a release.
    std::filesystem::path releaseDirectory(const std::string& releaseID) const;
    // The request a player configured for this inbox makes.
    DownloadedHotelReleaseRequest request() const;

    // A schema-2 programme of the hotel: lane a plays playlist "main" (the assets at
    // `assetIndices`, in that order, each with its pattern loudness record under one policy) all
    // day in UTC, route "stereoA". Appending indices gives an append-only successor.
    LocalHotelProgramDefinition definition(const std::vector<int>& assetIndices,
                                           const std::string& revision = "r1") const;

    // Replaces "identity.json".
    void writeIdentity(const std::string& device, const std::string& hotelID, const std::string& server) const;

    // Publishes the release of `definition` in the inbox store from its canonical manifest
    // bytes, activates it there and writes the record of an assignment with `generation`
    // naming it. Throws what the store throws.
    InboxRelease install(const LocalHotelProgramDefinition& definition, std::int64_t generation) const;

    // Replace "installed-record.json" as given, for records the installer must refuse.
    void writeRecord(const DownloadedHotelAssignment& assignment, const HotelReleaseSelection& selection) const;
    void writeRecord(const std::string& json) const;

private:
    const ReleaseFixture& releases_;
    std::filesystem::path directory_;
};

}  // namespace sorvanti::fixtures
