/*
 * Lays out a download inbox on disk as if a release had already been fetched: an identity file, a
 * release store under "installed" and a record of the installed release. The constructor creates
 * the directory and a default identity, and install() then fills the store and writes the matching
 * record. The write functions replace single files, so a test can afterwards make identity, record
 * and store disagree.
 */
#include "Fixtures/DownloadInboxFixtures.h"

#include "Fixtures/LocalProgramFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

namespace sorvanti::fixtures {
namespace {

namespace fs = std::filesystem;

void replaceFile(const fs::path& path, const std::string& content) {
    // Removing a file that does not exist is no error, so this serves the first write as well as
    // later ones.
    fs::remove(path);
    testing::writeTestFile(path, content);
}

}  // namespace

DownloadInboxFixture::DownloadInboxFixture(const ReleaseFixture& releases, fs::path directory)
    : releases_(releases), directory_(std::move(directory)) {
    // create_directory() returns false for an existing directory, which is refused so that no
    // earlier content mixes with the fixture's. The parent directory must already exist.
    if (!fs::create_directory(directory_)) throw std::runtime_error("exists already: " + directory_.string());
    // Replacing the permissions leaves access to the owner alone (0700), whatever the umask was.
    fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace);
    writeIdentity(deviceID, ReleaseFixture::hotelID, serverURL);
}

fs::path DownloadInboxFixture::releaseDirectory(const std::string& releaseID) const {
    return directory_ / "installed" / "releases" / releaseID;
}

DownloadedHotelReleaseRequest DownloadInboxFixture::request() const {
    return DownloadedHotelReleaseRequest(directory_, deviceID, serverURL);
}

LocalHotelProgramDefinition DownloadInboxFixture::definition(const std::vector<int>& assetIndices,
                                                             const std::string& revision) const {
    return releases_.normalizedDefinition(assetIndices, revision);
}

void DownloadInboxFixture::writeIdentity(const std::string& device, const std::string& hotelID,
                                         const std::string& server) const {
    JsonValue identity = JsonValue::object();
    identity["deviceID"] = device;
    identity["hotelID"] = hotelID;
    identity["serverURL"] = server;
    replaceFile(directory_ / "identity.json", writeJson(identity));
}

InboxRelease DownloadInboxFixture::install(const LocalHotelProgramDefinition& definition,
                                           std::int64_t generation) const {
    HotelReleaseStore store(directory_ / "installed", ReleaseFixture::hotelID, ReleaseFixture::roomyLimits());
    // The same encoded string is registered, measured and returned, so the size in the assignment
    // is that of the registered manifest.
    const std::string manifest = releases_.manifest(definition).encoded();
    const std::vector<std::uint8_t> bytes(manifest.begin(), manifest.end());
    const std::string releaseID = store.registerPublishedManifest(bytes, releases_.assetStore()).releaseID;
    // Activation needs the ID that registration returned, and the record below needs the selection
    // that activation returned, so the three steps cannot be reordered.
    const HotelReleaseSelection selection = store.activate(releaseID, store.selection());
    const InboxRelease release{.assignment = {.hotelID = ReleaseFixture::hotelID,
                                              .generation = generation,
                                              .releaseID = releaseID,
                                              .manifestBytes = static_cast<std::int64_t>(manifest.size()),
                                              .programSchema = 2},
                               .selection = selection,
                               .manifestBytes = manifest};
    writeRecord(release.assignment, release.selection);
    return release;
}

void DownloadInboxFixture::writeRecord(const DownloadedHotelAssignment& assignment,
                                       const HotelReleaseSelection& selection) const {
    JsonValue record = JsonValue::object();
    record["assignment"] = assignment.toJson();
    record["selection"] = selection.toJson();
    writeRecord(writeJson(record));
}

void DownloadInboxFixture::writeRecord(const std::string& json) const {
    // The text is written as given without being parsed, so a malformed record can be stored too.
    replaceFile(directory_ / "installed-record.json", json);
}

}  // namespace sorvanti::fixtures
