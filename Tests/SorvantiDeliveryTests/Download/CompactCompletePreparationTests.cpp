// The compact-complete preparation download over the fake server: both routes, reuse, resumption,
// the root and tree checks, the offer checks and the read-back.
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "PreparationSite.h"
#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::FakePreparationEndpoints;
using testing::outcomeOf;

// Used both to script the offers and as the path prefix under which their polls are counted.
constexpr const char* offers = FakePreparationEndpoints::compactCompleteOffers;

// Whole lists are compared with its result below, so those tests also depend on the order in which
// the names are returned.
std::vector<std::string> entriesOf(const fs::path& directory) { return posix::listDirectory(directory); }

// Creates missing parents first and stops at the first one that exists. Every directory made on
// the way is private, which fs::create_directories would not ensure by itself.
void makePrivateDirectories(const fs::path& path) {
    if (!fs::exists(path.parent_path())) makePrivateDirectories(path.parent_path());
    if (!fs::exists(path)) posix::createPrivateDirectory(path);
}

// Removing first gives a new file, so changed permissions do not survive a restore. A missing file
// is no error for fs::remove, which lets this also bring back a deleted record.
void replaceFile(const fs::path& path, const std::string& content) {
    fs::remove(path);
    testing::writeTestFile(path, content);
}

// The members build on each other in declaration order: the site serves the package, and the
// package's release ID then names the prefix and both directories. Moving `package` below them
// would read it before it exists.
struct CompactCompletePreparationTest : ::testing::Test {
    testing::PreparationSite site;
    fixtures::CompactCompletePackage builder;
    testing::PreparationSite::Package package = site.serve(builder, "package", offers);
    std::string prefix = FakePreparationEndpoints::filePrefix(offers, package.releaseID);
    // Unfinished files collect here and survive an interrupted run. The finished tree appears
    // under `published` instead.
    fs::path staging = site.root / "downloads" / package.releaseID;
    fs::path published = site.root / "prepared" / package.releaseID;

    // One offer in the list is enough for all polls of a run, because the last entry is repeated.
    // A longer list scripts a change between polls.
    CompactCompletePreparationTest() { site.endpoints.offer(offers, package.releaseID, {offer()}); }

    JsonValue offer() const { return site.endpoints.compactCompleteOffer(package.releaseID, package.manifestBytes); }
    DeviceDownloadResult prepare() {
        return DeviceDownload::prepareCompactComplete(site.credentialFile, site.root, package.releaseID);
    }
    // Gives "ok" or the name of the error, so success and refusal can be compared in the same way.
    std::string outcome() {
        return outcomeOf([&] { (void)prepare(); });
    }
    // Counts since the log was last cleared, so a test with several runs clears it before the one
    // it measures.
    std::size_t offerPolls() const { return site.server().requests(offers + package.releaseID).size(); }
    std::vector<std::string> fileRequests() const { return site.fileRequests(prefix); }
    // Binds the root without fetching anything: the first offer is refused once.
    void bind() {
        JsonValue refused = offer();
        // An offer that claims playback is refused by the offer rules, but only after the root has
        // recorded its identity. The good offer behind it is there for the run under test.
        refused["playbackAdopted"] = true;
        site.endpoints.offer(offers, package.releaseID, {refused, offer()});
        ASSERT_EQ(outcome(), "SyncError.integrity");
        site.server().clearLog();
    }
    // A run that the server interrupts after `files` whole files.
    void interruptAfter(std::size_t files) {
        site.server().abortFilesAfter(files);
        ASSERT_TRUE(outcome().starts_with("TransferError.")) << outcome();
        // Lifting the limit and clearing the log leave the next run undisturbed and make its file
        // requests the only ones counted.
        site.server().abortFilesAfter(std::nullopt);
        site.server().clearLog();
    }
    PreparedCompactCompleteRelease readBack() const {
        return PreparedCompactCompleteDownload::load(site.root, site.credential.hotelID, site.credential.deviceID,
                                                     site.credential.serverURL);
    }
};

TEST_F(CompactCompletePreparationTest, aFreshRootIsPreparedAndTheSecondRunReusesItWithoutFileRequests) {
    EXPECT_EQ(prepare(), (DeviceDownloadResult{.state = "compactCompletePrepared", .releaseID = package.releaseID}));
    EXPECT_EQ(fileRequests(), package.paths);
    // A fresh preparation asks for the offer three times; the reuse further down needs only two.
    EXPECT_EQ(offerPolls(), 3u);
    EXPECT_EQ(entriesOf(site.root), (std::vector<std::string>{"compact-complete-identity.json", "downloads",
                                                              "prepared", "prepared-record.json", "sync.lock"}));
    EXPECT_TRUE(entriesOf(site.root / "downloads").empty());
    // The record is the offer itself as written JSON, so a later read can apply the offer checks
    // to it again.
    EXPECT_EQ(testing::readTestFile(site.root / "prepared-record.json"), writeJson(offer()));
    EXPECT_EQ(readBack().releaseID(), package.releaseID);

    site.server().clearLog();
    const DeviceDownloadResult second = prepare();
    EXPECT_EQ(second.state, "compactCompletePrepared");
    EXPECT_TRUE(second.reused);
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ(offerPolls(), 2u);
}

TEST_F(CompactCompletePreparationTest, aRunInterruptedAfterSomeFilesIsFinishedByTheNextWithTheRemainingFilesOnly) {
    interruptAfter(3);
    EXPECT_FALSE(fs::exists(published));
    const DeviceDownloadResult result = prepare();
    EXPECT_FALSE(result.reused);
    // The first three paths were staged whole by the interrupted run, so requests resume with the
    // fourth, in the same order.
    EXPECT_EQ(fileRequests(), std::vector<std::string>(package.paths.begin() + 3, package.paths.end()));
    EXPECT_TRUE(fs::exists(published / "manifest.json"));
}

TEST_F(CompactCompletePreparationTest, aHeldLockRefusesAtOnce) {
    fs::create_directory(site.root);
    // The root is made private by hand because the run that would normally create it has not
    // happened. This way the held lock is the only reason to refuse.
    fs::permissions(site.root, fs::perms::owner_all, fs::perm_options::replace);
    const FileLock held = delivery::lockExclusively(site.root / "sync.lock");
    EXPECT_EQ(outcome(), "SyncError.invalidState");
    // Not even the offer is polled: the lock is taken before anything is sent.
    EXPECT_TRUE(site.server().requests().empty());
}

// Each case arranges a root, then one run must end as expected with these file requests.
struct RootCase {
    const char* name;
    std::function<void(CompactCompletePreparationTest&)> arrange;
    std::string expected;
    // Compared only when a refusal is expected. For "ok" the published tree is checked instead.
    std::vector<std::string> fileRequests;
};

TEST_F(CompactCompletePreparationTest, rootAndTreeChecks) {
    const std::vector<RootCase> cases = {
        {"a hidden file in the staging tree is refused once the manifest is known",
         [](auto& test) {
             // One whole file means the manifest, which is requested first. The next run finds it
             // staged, so the tree can be checked against it with no file request at all.
             test.interruptAfter(1);
             testing::writeTestFile(test.staging / ".DS_Store", "x");
         },
         "SyncError.integrity", {}},
        {"a staged file the manifest does not name is refused before any file request",
         [](auto& test) {
             // Here no manifest is staged yet, so exactly one request for it is expected before
             // the stray file can be recognised.
             test.bind();
             makePrivateDirectories(test.staging / "bgm");
             testing::writeTestFile(test.staging / "bgm" / "extra.json", "{}");
         },
         "SyncError.integrity", {"manifest.json"}},
        {"a staged file with a second hard link",
         [](auto& test) {
             test.interruptAfter(2);
             // Nothing is added to the staging tree itself. Only the link count of the staged file
             // shows that a second name can reach its content.
             fs::create_hard_link(test.staging / test.package.paths[1], test.site.scratch / "second-link");
         },
         "SyncError.invalidState", {}},
        {"32 prepared releases refuse a new one before its manifest is asked for",
         [](auto& test) {
             test.bind();
             // Together with the new release these would make 33, and the run must refuse before
             // spending a request on the manifest.
             for (int index = 0; index < 32; ++index) {
                 makePrivateDirectories(test.site.root / "prepared" / ("release-" + std::to_string(index)));
             }
         },
         "SyncError.capacity", {}},
        {"32 staging trees do not stop a release whose tree is among them",
         [](auto& test) {
             // The interrupted run leaves this release's own tree and the loop adds 31, which
             // makes 32. Finishing a tree that already counts needs no further place.
             test.interruptAfter(1);
             for (int index = 0; index < 31; ++index) {
                 makePrivateDirectories(test.site.root / "downloads" / ("release-" + std::to_string(index)));
             }
         },
         "ok", {}},
        {"a name outside the allow-list in a bound root",
         [](auto& test) {
             test.bind();
             testing::writeTestFile(test.site.root / "notes.txt", "x");
         },
         "SyncError.invalidState", {}},
        {"a temporary of an interrupted record write is removed, not refused",
         [](auto& test) {
             test.bind();
             // The name has to match the pattern of a temporary write for the cleanup to apply;
             // "notes.txt" in the case above is refused.
             testing::writeTestFile(test.site.root / (".write-" + UUID::random().uppercaseString()), "{");
         },
         "ok", {}},
        {"a bound root and the credential of another device",
         [](auto& test) {
             test.bind();
             // The root remembers the device it was bound to. The loop writes the original
             // credential back before the next case.
             Credential other = test.site.credential;
             other.deviceID = "device-2";
             testing::PreparationSite::writeCredential(other, test.site.credentialFile);
         },
         "SyncError.invalidState", {}},
        {"a new root holding anything besides its lock",
         [](auto& test) {
             makePrivateDirectories(test.site.root);
             testing::writeTestFile(test.site.root / "notes.txt", "x");
         },
         "SyncError.invalidState", {}},
    };
    for (const RootCase& example : cases) {
        SCOPED_TRACE(example.name);
        // Each case starts from no root, the original credential and a good offer, because the
        // cases before it may have changed all three.
        fs::remove_all(site.root);
        testing::PreparationSite::writeCredential(site.credential, site.credentialFile);
        site.endpoints.offer(offers, package.releaseID, {offer()});
        example.arrange(*this);
        // Drops what the arrangement itself requested, so that only the checked run is compared.
        site.server().clearLog();
        EXPECT_EQ(outcome(), example.expected);
        if (example.expected == "ok") {
            EXPECT_TRUE(fs::exists(published));
        } else {
            EXPECT_EQ(fileRequests(), example.fileRequests);
            EXPECT_FALSE(fs::exists(published));
        }
    }
    // The refused new root was left as it was found.
    EXPECT_EQ(entriesOf(site.root), (std::vector<std::string>{"notes.txt", "sync.lock"}));
}

TEST_F(CompactCompletePreparationTest, offersThatBreakARuleAreRefusedBeforeAnyFileRequest) {
    // Each entry changes one field of a good offer. The two manifest sizes lie just outside the
    // accepted range: 0, and 1048577, which is one more than 1,048,576.
    const std::vector<std::pair<std::string, JsonValue>> changes = {
        {"chimesIncluded", false},         {"preparationOnly", false},
        {"receiverVerified", true},        {"playbackAdopted", true},
        {"manifestBytes", 0},              {"manifestBytes", 1048577},
        {"hotelID", "hotel-osaka"},        {"requiredPlayerCapability", "sorvanti-compact-mp3-v1"},
        {"releaseID", [&] {
             std::string upper = package.releaseID;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }()},
    };
    for (const auto& [key, value] : changes) {
        SCOPED_TRACE(key + " " + writeJson(value));
        JsonValue changed = offer();
        changed[key] = value;
        site.endpoints.offer(offers, package.releaseID, {changed});
        EXPECT_EQ(outcome(), "SyncError.integrity");
    }
    JsonValue missing = offer();
    missing.erase("receiverVerified");
    site.endpoints.offer(offers, package.releaseID, {missing});
    // An absent field is reported by the JSON reader, unlike a wrong value, which is an integrity
    // error.
    EXPECT_EQ(outcome(), "JsonError.missingKey");
    // The log was not cleared since the start, so this covers all the refused offers together.
    EXPECT_TRUE(fileRequests().empty());

    JsonValue extra = offer();
    // Unknown keys are tolerated, so a server may add fields without breaking the download.
    extra["note"] = "ignored";
    site.endpoints.offer(offers, package.releaseID, {extra});
    EXPECT_EQ(outcome(), "ok");
}

TEST_F(CompactCompletePreparationTest, anOfferThatChangesBetweenPollsLeavesTheStagingTree) {
    JsonValue changed = offer();
    // The new size is allowed in itself. The run fails because the offer differs from the one it
    // started with, hence staleAssignment and not integrity.
    changed["manifestBytes"] = package.manifestBytes + 1;
    site.endpoints.offer(offers, package.releaseID, {offer(), changed});
    EXPECT_EQ(outcome(), "SyncError.staleAssignment");
    // The files are kept although the run failed, so a later run can continue from them.
    EXPECT_TRUE(fs::exists(staging / "chimes" / "plan.json"));
    EXPECT_TRUE(entriesOf(site.root / "prepared").empty());
}

TEST_F(CompactCompletePreparationTest, aPublishedManifestOfAnotherSizeThanTheOfferFailsAfterTheFinalPoll) {
    ASSERT_EQ(outcome(), "ok");
    const std::string record = testing::readTestFile(site.root / "prepared-record.json");
    JsonValue other = offer();
    // All polls of this run give the same offer, so it is not stale. The mismatch is with the
    // published manifest, which is one byte shorter than the offer says.
    other["manifestBytes"] = package.manifestBytes + 1;
    site.endpoints.offer(offers, package.releaseID, {other});
    site.server().clearLog();
    EXPECT_EQ(outcome(), "SyncError.integrity");
    EXPECT_EQ(offerPolls(), 2u);
    EXPECT_TRUE(fileRequests().empty());
    // The failed run must not replace the record of the release that is already prepared.
    EXPECT_EQ(testing::readTestFile(site.root / "prepared-record.json"), record);
}

TEST_F(CompactCompletePreparationTest, theReadBackChecksIdentityRecordAndSizeBeforeLoading) {
    ASSERT_EQ(outcome(), "ok");
    const fs::path identity = site.root / "compact-complete-identity.json";
    const fs::path record = site.root / "prepared-record.json";
    const std::string identityText = testing::readTestFile(identity);
    const std::string recordText = testing::readTestFile(record);
    const std::string manifestText = testing::readTestFile(published / "manifest.json");
    const auto identityWith = [&](const char* key, const std::string& value) {
        JsonValue document = parseJson(identityText);
        document[key] = value;
        return writeJson(document);
    };
    struct ReadBackCase {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    // The second case passes because the read-back does not compare the trust anchor, only who the
    // root belongs to. The last manifest gains a single space, which is enough to differ from the
    // recorded size.
    const std::vector<ReadBackCase> cases = {
        {"intact", [] {}, "ok"},
        {"another pinned anchor", [&] { replaceFile(identity, identityWith("trustAnchorSHA256", std::string(64, 'f'))); },
         "ok"},
        {"another server", [&] { replaceFile(identity, identityWith("serverURL", "https://127.0.0.1:1")); },
         "SyncError.invalidState"},
        {"a record edited to playback",
         [&] {
             JsonValue edited = parseJson(recordText);
             edited["preparationOnly"] = false;
             replaceFile(record, writeJson(edited));
         },
         "SyncError.integrity"},
        {"no record", [&] { fs::remove(record); }, "SyncError.invalidInput"},
        {"a record readable by others", [&] { fs::permissions(record, fs::perms::others_read, fs::perm_options::add); },
         "SyncError.invalidState"},
        {"a published manifest of another size", [&] { replaceFile(published / "manifest.json", manifestText + " "); },
         "SyncError.integrity"},
    };
    for (const ReadBackCase& example : cases) {
        SCOPED_TRACE(example.name);
        example.arrange();
        EXPECT_EQ(outcomeOf([&] { (void)readBack(); }), example.expected);
        // All three files are restored after every case, whichever one it touched, so the cases do
        // not depend on their order.
        replaceFile(identity, identityText);
        replaceFile(record, recordText);
        replaceFile(published / "manifest.json", manifestText);
    }
    // A published tree that no longer loads is not downloaded again: the reuse path fails.
    replaceFile(published / "manifest.json", manifestText + " ");
    site.server().clearLog();
    // The offer is still the original one, so the run takes the reuse path and fails on loading
    // the tree. It does not fall back to fetching the manifest again.
    EXPECT_TRUE(outcome().starts_with("HotelReleaseError.")) << outcome();
    EXPECT_TRUE(fileRequests().empty());
}

// The deployment route: the offer is the assignment, polled again at every offer poll.
struct CompactCompleteDeploymentTest : ::testing::Test {
    // The generation is part of the file path on this route, so the package is served under this
    // number and the assignments have to name it.
    static constexpr std::int64_t generation = 7;
    testing::PreparationSite site;
    fixtures::CompactCompletePackage builder;
    testing::PreparationSite::Package package =
        site.serve(builder, "package", "", FakePreparationEndpoints::deploymentPrefix(generation));
    // The assignment repeats two values from the manifest, so they are read from the served file
    // instead of being written here a second time.
    JsonObjectReader manifest = JsonObjectReader::parse(testing::readTestFile(package.directory / "manifest.json"));
    Receiver receiver{site.credential, site.root};

    // `at` can differ from the generation under which the files are served, which is how a test
    // scripts a reassignment during a download.
    JsonValue assignment(std::int64_t at) const {
        return site.endpoints.assignment(package.releaseID, package.manifestBytes, at, manifest.string("bgmReleaseID"),
                                         manifest.string("chimePlanSHA256"));
    }
};

TEST_F(CompactCompleteDeploymentTest, filesComeFromTheGenerationWithTheDeploymentSchemaHeaderOnly) {
    site.endpoints.assign({site.endpoints.envelope(assignment(generation))});
    // This first poll is made by the caller. Its result is handed to the preparation, which
    // compares it with its own later polls.
    const std::optional<CompactDeploymentAssignment> assigned = receiver.compactAssignment();
    ASSERT_TRUE(assigned.has_value());
    const DeviceDownloadResult result = receiver.prepareCompactComplete(package.releaseID, assigned);
    EXPECT_EQ(result, (DeviceDownloadResult{.state = "compactCompletePrepared", .releaseID = package.releaseID}));

    const std::string prefix = FakePreparationEndpoints::deploymentPrefix(generation);
    EXPECT_EQ(site.fileRequests(prefix), package.paths);
    std::size_t polls = 0;
    for (const testing::RecordedRequest& request : site.server().requests()) {
        SCOPED_TRACE(request.path);
        if (request.path == FakePreparationEndpoints::assignmentPath) {
            ++polls;
            continue;
        }
        // Whatever is not an assignment poll must be a file of this generation, so a stray request
        // to the other route's paths would fail here.
        EXPECT_TRUE(request.path.starts_with(prefix));
        EXPECT_EQ(request.header("X-Sorvanti-Compact-Deployment-Schema"), "1");
        EXPECT_FALSE(request.header("X-Sorvanti-Compact-Complete-Schema").has_value());
        EXPECT_FALSE(request.header("X-Sorvanti-Compact-Schema").has_value());
    }
    EXPECT_EQ(polls, 4u);  // the caller's, then the three offer polls
    // Both routes write the same form of record, although no offer was requested on this one.
    EXPECT_EQ(testing::readTestFile(site.root / "prepared-record.json"),
              writeJson(site.endpoints.compactCompleteOffer(package.releaseID, package.manifestBytes)));
}

TEST_F(CompactCompleteDeploymentTest, aGenerationChangeAtTheSecondPollKeepsTheStagingTreeAndPublishesNothing) {
    // The caller takes the first envelope and the preparation's first poll the second. The third,
    // with generation 8, meets its second poll, when all files have been fetched.
    site.endpoints.assign({site.endpoints.envelope(assignment(generation)), site.endpoints.envelope(assignment(generation)),
                           site.endpoints.envelope(assignment(generation + 1))});
    const std::optional<CompactDeploymentAssignment> assigned = receiver.compactAssignment();
    ASSERT_TRUE(assigned.has_value());
    EXPECT_EQ(outcomeOf([&] { (void)receiver.prepareCompactComplete(package.releaseID, assigned); }),
              "SyncError.staleAssignment");
    EXPECT_EQ(site.fileRequests(FakePreparationEndpoints::deploymentPrefix(generation)), package.paths);
    EXPECT_TRUE(fs::exists(site.root / "downloads" / package.releaseID / "chimes" / "plan.json"));
    // The staged files remain for a later run, but neither a published tree nor a record may exist
    // for an assignment that has moved on.
    EXPECT_TRUE(entriesOf(site.root / "prepared").empty());
    EXPECT_FALSE(fs::exists(site.root / "prepared-record.json"));
}

TEST_F(CompactCompleteDeploymentTest, aWithdrawnAssignmentIsStale) {
    // The caller still sees generation 7; the preparation's first own poll finds no assignment.
    // That counts as a changed assignment and not as a successful run with nothing to do.
    site.endpoints.assign({site.endpoints.envelope(assignment(generation)), site.endpoints.envelope(std::nullopt)});
    const std::optional<CompactDeploymentAssignment> assigned = receiver.compactAssignment();
    EXPECT_EQ(outcomeOf([&] { (void)receiver.prepareCompactComplete(package.releaseID, assigned); }),
              "SyncError.staleAssignment");
}

}  // namespace
}  // namespace sorvanti
