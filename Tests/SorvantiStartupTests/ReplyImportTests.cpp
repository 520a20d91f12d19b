#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FailureCode.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "SorvantiStartup/Preparation.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

using testing::BundleLane;
using testing::codeOf;
using testing::readTestFile;
using testing::RetentionLaneFixture;
using testing::retentionLaneRequest;
using testing::retentionRequest;
using testing::retentionResponseBundle;
using testing::ScratchDirectory;
using testing::statOf;
using testing::userVersion;

// A vault file as a test compares it: its bytes and the inode it lives in, so that a file
// replaced by the same bytes still counts as written.
struct VaultEntry {
    std::string bytes;
    ino_t inode = 0;
    bool operator==(const VaultEntry&) const = default;
};
using VaultState = std::map<std::string, VaultEntry>;

VaultState vaultState(const std::string& vault) {
    VaultState state;
    for (const std::string& name : testing::namesIn(vault)) {
        const struct stat entry = statOf(vault + "/" + name);
        state[name] = VaultEntry{S_ISREG(entry.st_mode) ? readTestFile(vault + "/" + name) : "", entry.st_ino};
    }
    return state;
}

// One lane whose journal holds `events` events, the bundle file the server's answer is written
// to, and the vault an import of given replies must produce, written independently by the vault
// fixture into a directory of its own.
class ImportSite {
public:
    explicit ImportSite(std::int64_t events = 70) { song.journal.append(static_cast<std::size_t>(events)); }

    // The lane request as the device makes it for the vault's current state.
    J laneRequest(std::int64_t after = 0, const J& previous = J::null()) const {
        return retentionLaneRequest(song.lane.binding, song.journal.sourceKey(), song.journal.anchor(), after, previous);
    }
    J bundle(const J& laneRequest, const std::optional<J>& reply) const {
        return retentionResponseBundle(retentionRequest({laneRequest}), {BundleLane{"song", reply}});
    }
    J prepare(const J& bundle) const {
        testing::writeTestFile(bundlePath(), bundle.text());
        return prepareRetention({song.lane}, bundlePath());
    }
    std::string bundlePath() const { return (scratch / "bundle.json").string(); }

    // The archive files (and pointer) the fixture writes for `replies`, chained in order.
    std::map<std::string, std::string> expectedVault(const std::vector<J>& replies) const {
        const std::string directory = (scratch / ("expected-" + std::to_string(++expectations_))).string();
        return testing::expectedArchiveFiles(directory, song.lane, song.journal.sourceKey(), replies);
    }
    std::map<std::string, std::string> archiveFiles() const { return testing::archiveFiles(song.lane.vault); }

    ScratchDirectory scratch{"sorvanti-import"};
    RetentionLaneFixture song{scratch.path()};

private:
    mutable int expectations_ = 0;
};

J laneResult(const J& result) { return *result.find("lanes")->asArray()->at(0).find("result"); }

// Two rounds of request and reply: each import adds exactly the six archive files, chained to
// the one before, and moves the pointer; the first migrates the journal. The same bundle again
// writes nothing.
TEST(ReplyImport, AddsEachArchiveOnceInChainOrder) {
    ImportSite site;
    const J firstReply = site.song.reply(1, 64);
    const J first = site.prepare(site.bundle(site.laneRequest(), firstReply));
    EXPECT_EQ(*first.find("state"), J::string("prepared"));
    EXPECT_EQ(*laneResult(first).find("state"), J::string("prepared"));
    EXPECT_EQ(userVersion(site.song.lane.databasePath()), 2);
    EXPECT_EQ(first.text().find("\"audioOpened\":false,\"compactedEvents\":0,\"lanes\":[{\"lane\":\"song\""), 1u);
    const VaultState afterFirst = vaultState(site.song.lane.vault);
    EXPECT_EQ(site.archiveFiles(), site.expectedVault({firstReply}));
    const J firstBundle = site.bundle(site.laneRequest(), firstReply);
    EXPECT_EQ(laneResult(site.prepare(firstBundle)).text(), "{\"sourceDeleted\":false,\"state\":\"alreadySchema2\"}");
    EXPECT_EQ(vaultState(site.song.lane.vault), afterFirst);

    const J head = *J::parse(readTestFile(site.song.lane.vault + "/current.json")).find("manifest");
    const J secondReply = site.song.reply(65, 70);
    const J secondBundle = site.bundle(site.laneRequest(64, head), secondReply);
    const J second = site.prepare(secondBundle);
    EXPECT_EQ(laneResult(second), J::object({{"state", J::string("alreadySchema2")}, {"sourceDeleted", J::boolean(false)}}));
    const VaultState afterSecond = vaultState(site.song.lane.vault);
    EXPECT_EQ(site.archiveFiles(), site.expectedVault({firstReply, secondReply}));
    EXPECT_EQ(afterSecond.size(), afterFirst.size() + 5);  // the management binding is shared

    EXPECT_EQ(*laneResult(site.prepare(secondBundle)).find("state"), J::string("alreadySchema2"));
    EXPECT_EQ(vaultState(site.song.lane.vault), afterSecond);
    // The first answer no longer starts where the vault ends.
    EXPECT_EQ(codeOf([&] { site.prepare(firstBundle); }), "request_head_changed");
    EXPECT_EQ(vaultState(site.song.lane.vault), afterSecond);
}

// A run stopped after each of the six publications (or before the pointer moved): the next run
// with the same bundle ends with the vault a whole run writes. A different reply for the same
// start is taken while the start's batch file is missing, and refused once it exists.
TEST(ReplyImport, AnInterruptedImportConverges) {
    for (int published = 0; published <= 6; ++published) {
        ImportSite site;
        const J reply = site.song.reply(1, 64);
        const J bundle = site.bundle(site.laneRequest(), reply);
        {
            testing::SystemCallFaultInjector stop(posix::SystemCall::link, EIO, published, 1, site.song.lane.vault);
            testing::ScopedPublicationFault pointer(PublicationFault::rename);
            EXPECT_EQ(codeOf([&] { site.prepare(bundle); }), published < 6 ? "immutable_publish" : "state_publish");
        }
        EXPECT_EQ(testing::namesIn(site.song.lane.vault).size(), static_cast<std::size_t>(published) + 1) << published;
        EXPECT_EQ(userVersion(site.song.lane.databasePath()), 1);
        EXPECT_EQ(*laneResult(site.prepare(bundle)).find("state"), J::string("prepared")) << published;
        EXPECT_EQ(site.archiveFiles(), site.expectedVault({reply})) << published;
    }

    ImportSite site;
    const J shorter = site.song.reply(1, 32);
    {
        testing::SystemCallFaultInjector stop(posix::SystemCall::link, EIO, 5, 1, site.song.lane.vault);
        EXPECT_EQ(codeOf([&] { site.prepare(site.bundle(site.laneRequest(), site.song.reply(1, 64))); }),
                  "immutable_publish");
    }
    EXPECT_EQ(*laneResult(site.prepare(site.bundle(site.laneRequest(), shorter))).find("state"), J::string("prepared"));
    const VaultState imported = vaultState(site.song.lane.vault);
    const auto expected = site.expectedVault({shorter});
    EXPECT_EQ(imported.at("current.json").bytes, expected.at("current.json"));
    EXPECT_EQ(imported.at("batch-0.json").bytes, expected.at("batch-0.json"));
    // Besides: the lock file, the stopped run's four unreferenced files and the migration's three.
    EXPECT_EQ(imported.size(), expected.size() + 1 + 4 + 3);

    EXPECT_EQ(codeOf([&] { site.prepare(site.bundle(site.laneRequest(), site.song.reply(1, 64))); }), "replay_conflict");
    EXPECT_EQ(vaultState(site.song.lane.vault), imported);
}

// Bundles and replies that do not answer this device's request: the mode fails with the first
// failing check and neither the vault (lock file aside) nor the journal changes.
TEST(ReplyImport, RefusesAnswersThatDoNotFitTheRequest) {
    struct Case {
        const char* name;
        std::function<J(ImportSite&)> bundle;
        std::string expected;
    };
    const auto withReply = [](std::function<J(ImportSite&)> laneRequest, std::int64_t first, std::int64_t last) {
        return [=](ImportSite& site) { return site.bundle(laneRequest(site), site.song.reply(first, last)); };
    };
    const auto plain = [](ImportSite& site) { return site.laneRequest(); };
    const auto changed = [](const char* key, J value) {
        return [=](ImportSite& site) {
            J bundle = site.bundle(site.laneRequest(), site.song.reply(1, 64));
            bundle.set(key, value);
            return bundle;
        };
    };
    const Case cases[] = {
        {"hash of the request text with a space added",
         [](ImportSite& site) {
             J bundle = site.bundle(site.laneRequest(), site.song.reply(1, 64));
             std::string text = bundle.find("request")->text();
             text.insert(1, " ");
             bundle.set("requestSHA256", J::string(Sha256::hex(text)));
             return bundle;
         },
         "bundle_request"},
        {"bundle of another kind", changed("kind", J::string("retentionPreparationRequest")), "bundle_request"},
        {"bundle of version 1.0", changed("schemaVersion", J::number("1.0")), "bundle_request"},
        {"bundle with an extra key", changed("extra", J::null()), "json_keys"},
        {"bundle lanes not an array", changed("lanes", J::object()), "json_array"},
        {"entry for another lane",
         [](ImportSite& site) {
             return retentionResponseBundle(retentionRequest({site.laneRequest()}),
                                            {BundleLane{"chime", site.song.reply(1, 64)}});
         },
         "bundle_binding"},
        {"request lane of another stream",
         [](ImportSite& site) {
             J binding = site.song.lane.binding;
             binding.set("streamID", J::string("00000000-0000-4000-8000-000000000000"));
             return site.bundle(retentionLaneRequest(binding, site.song.journal.sourceKey(), site.song.journal.anchor(), 0),
                                site.song.reply(1, 64));
         },
         "bundle_binding"},
        {"request lane with an extra key",
         withReply(
             [](ImportSite& site) {
                 J request = site.laneRequest();
                 request.set("extra", J::null());
                 return request;
             },
             1, 64),
         "json_keys"},
        {"request of another journal file",
         withReply(
             [](ImportSite& site) {
                 return retentionLaneRequest(site.song.lane.binding, std::string(64, 'a'), site.song.journal.anchor(), 0);
             },
             1, 64),
         "request_source_changed"},
        {"reply starting after another sequence", withReply(plain, 2, 65), "request_packet_changed"},
        {"first import following sequence 1",
         withReply([](ImportSite& site) { return site.laneRequest(1); }, 2, 65), "request_head_changed"},
        {"event changed since the server copied it",
         [](ImportSite& site) {
             J bundle = site.bundle(site.laneRequest(), site.song.reply(1, 64));
             site.song.journal.execute("UPDATE events SET body=CAST(replace(CAST(body AS TEXT),'event','Event') AS BLOB) "
                                       "WHERE sequence=5");
             return bundle;
         },
         "source_body_changed"},
        {"subdirectory in the vault",
         [](ImportSite& site) {
             ::mkdir((site.song.lane.vault + "/extra").c_str(), 0700);
             return site.bundle(site.laneRequest(), site.song.reply(1, 64));
         },
         "unsafe_path"},
        {"vault head made from another journal file",
         [](ImportSite& site) {
             const auto foreign = site.song.vault.add(site.song.reply(1, 4), std::string(64, 'a'));
             site.song.vault.setCurrent(foreign.manifest);
             return site.bundle(site.laneRequest(4, J::string(foreign.manifest)), site.song.reply(5, 8));
         },
         "source_prefix_changed"},
        {"no reply to a request the device would no longer make",
         [](ImportSite& site) { return site.bundle(site.laneRequest(3), std::nullopt); }, "request_source_changed"},
    };
    for (const Case& c : cases) {
        ImportSite site;
        const J bundle = c.bundle(site);
        VaultState before = vaultState(site.song.lane.vault);
        const std::string journal = readTestFile(site.song.lane.databasePath());
        EXPECT_EQ(codeOf([&] { site.prepare(bundle); }), c.expected) << c.name;
        VaultState after = vaultState(site.song.lane.vault);
        after.erase("archive.lock");
        EXPECT_EQ(after, before) << c.name;
        EXPECT_EQ(readTestFile(site.song.lane.databasePath()), journal) << c.name;
    }
}

// Lanes without a reply: with no archive the journal stays as it is; with one it is migrated.
// A bundle for fewer lanes than the plan touches no lane.
TEST(ReplyImport, LanesWithoutAReplyAndBundlesOfTheWrongSize) {
    ImportSite site;
    RetentionLaneFixture chime{site.scratch.path(), "chime"};
    chime.journal.append(4);
    chime.archive(1, 4);
    const J request = retentionRequest(
        {site.laneRequest(), retentionLaneRequest(chime.lane.binding, chime.journal.sourceKey(), chime.journal.anchor(),
                                                  4, *J::parse(chime.vault.read("current.json")).find("manifest"))});

    testing::writeTestFile(site.bundlePath(), retentionResponseBundle(request, {BundleLane{"song", std::nullopt}}).text());
    EXPECT_EQ(codeOf([&] { prepareRetention({site.song.lane, chime.lane}, site.bundlePath()); }), "bundle_lanes");
    EXPECT_FALSE(exists(site.song.lane.vault + "/archive.lock"));
    EXPECT_FALSE(exists(chime.lane.vault + "/archive.lock"));

    testing::writeTestFile(site.bundlePath(),
                           retentionResponseBundle(request, {BundleLane{"song", std::nullopt}, BundleLane{"chime", std::nullopt}})
                               .text());
    const J result = prepareRetention({site.song.lane, chime.lane}, site.bundlePath());
    const J::Array& lanes = *result.find("lanes")->asArray();
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0].text(), "{\"lane\":\"song\",\"result\":{\"state\":\"noReceivedPrefix\"}}");
    EXPECT_EQ(*lanes[1].find("result")->find("state"), J::string("prepared"));
    EXPECT_EQ(userVersion(site.song.lane.databasePath()), 1);
    EXPECT_EQ(userVersion(chime.lane.databasePath()), 2);
    EXPECT_EQ(testing::namesIn(site.song.lane.vault), std::vector<std::string>{"archive.lock"});
}

}  // namespace
}  // namespace sorvanti
