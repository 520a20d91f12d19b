/*
 * Runs maintenance over retention lanes: events that a vault has archived are compressed in the
 * journal database, one batch per run, and the progress is recorded in a file of the vault.
 * CompactionLane builds a journal and a vault of two batches, and the tests compare the summary,
 * the rows and the progress file after a run. The rows are committed before the progress is
 * published, so a run that fails between the two is completed by the next. A lane whose vault,
 * journal and progress do not agree is refused with a code and left as it was.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "FailureCode.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/Maintenance.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::contentDigest;
using testing::readTestFile;
using testing::RetentionLaneFixture;
using testing::ScratchDirectory;
using testing::VaultFixture;

// The state two reply imports and the migration leave: 128 events of 600 bytes at schema 2, and a
// vault whose head (events 65..128) follows the archive of events 1..64, each with its batch
// file ("batch-0.json", "batch-64.json").
class CompactionLane {
public:
    // The migration comes last, after both archives, and cannot be left out: maintenance refuses a
    // journal that is still at schema 1.
    explicit CompactionLane(const std::string& laneName = "song") : fixture(scratch.path(), laneName) {
        fixture.journal.append(128, 600);
        first = fixture.archive(1, 64);
        head = fixture.archive(65, 128);
        fixture.journal.migrateToSchema2();
    }

    const Lane& lane() const { return fixture.lane; }
    std::string path() const { return fixture.lane.databasePath(); }
    std::string progressFile() const { return fixture.lane.vault + "/maintenance-current.json"; }
    std::int64_t rowsAt(std::int64_t codec) const {
        // Opened anew for each query, so the count shows what was committed and no connection of
        // the test stays open during a run.
        Database database(path(), false, false);
        return database.number("SELECT count(*) FROM events WHERE body_codec=" + std::to_string(codec));
    }
    // The stored bytes saved by compressed rows, read from the rows themselves.
    std::int64_t storedBytesSaved() const {
        // body_length keeps the length of the original body, while length(body) is what is stored.
        // Without compressed rows the sum is NULL, which coalesce turns into 0.
        return Database(path(), false, false)
            .number("SELECT coalesce(sum(body_length-length(body)),0) FROM events WHERE body_codec=1");
    }

    // Declared before the fixture, which is built from its path; the directory is therefore
    // created first and destroyed last.
    ScratchDirectory scratch{"sorvanti-compaction"};
    RetentionLaneFixture fixture;
    VaultFixture::Archive first;
    VaultFixture::Archive head;
};

// The summary one run should return. `checked` counts the events proven against the vault and
// `compacted` only the rows this run changed, so they differ when a body stays as it is; `saved`
// covers this run alone. The default vaultThrough fits CompactionLane's 128 events.
J summary(const char* state, std::int64_t through, std::int64_t batches, std::int64_t checked, std::int64_t compacted,
          std::int64_t saved, std::int64_t vaultThrough = 128) {
    return J::object({{"state", J::string(state)},
                      {"throughSequence", J::number(through)},
                      {"vaultThroughSequence", J::number(vaultThrough)},
                      {"batches", J::number(batches)},
                      {"checkedEvents", J::number(checked)},
                      {"compactedEvents", J::number(compacted)},
                      {"storedBodyBytesSaved", J::number(saved)},
                      {"sourceUnreceivedEvents", J::string("unknown")},
                      {"sourceDeleted", J::boolean(false)},
                      {"eventDeliveryAcknowledged", J::boolean(false)},
                      {"physicalSpaceReclaimed", J::boolean(false)}});
}

// The text of a progress file: the binding and journal it belongs to, and the archive that was
// finished at a sequence. It serves as the expected result and, with one value altered, as a wrong
// record in the refusal cases.
std::string progressText(const Lane& lane, const std::string& sourceKey, const std::string& manifest,
                         std::int64_t through) {
    return J::object({{"schemaVersion", J::number("1")},
                      {"binding", lane.binding},
                      {"sourceKey", J::string(sourceKey)},
                      {"manifest", J::string(manifest)},
                      {"throughSequence", J::number(through)}})
        .text();
}

// One batch per run: the first archive, then the head, then nothing. Every body reads back as
// the player wrote it, and the player's journal keeps reading and appending.
TEST(BodyCompaction, CompactsOneBatchPerRunUntilTheVaultIsCaughtUp) {
    CompactionLane site;
    const JournalIdentity owner{"hotel-1", "device-1"};
    const JournalLimits limits(1000, 1 << 20, 1 << 24, 0);
    // What the player reads before any row is compressed, kept for the comparison at the end.
    std::vector<StoredJournalEvent> playerView;
    {
        // The scope closes this journal before the first run, because maintenance refuses a lane
        // while its journal.lock is held.
        EventJournal player(site.lane().journal, owner, limits);
        playerView = player.read(0, 128, false);
    }

    const J firstRun = site.lane().maintain();
    // One batch uses up the budget, so the run ends at 64 although the vault reaches 128.
    EXPECT_EQ(firstRun.text(), summary("batchBudgetReached", 64, 1, 64, 64, site.storedBytesSaved()).text());
    // The 64 bodies of 600 bytes must shrink by more than 300 bytes each on average, that is, by
    // more than half.
    EXPECT_GT(site.storedBytesSaved(), 64 * 300);
    EXPECT_EQ(site.rowsAt(1), 64);
    {
        Database database(site.path(), false, false);
        for (std::int64_t sequence = 1; sequence <= 64; ++sequence) {
            EXPECT_EQ(database.record(sequence).codec, 1) << sequence;
        }
        EXPECT_EQ(database.record(65).codec, 0);
        EXPECT_EQ(database.number("SELECT count(DISTINCT archive_receipt) FROM events WHERE body_codec=1"), 1);
        EXPECT_EQ(database.text("SELECT manifest FROM archive_receipts"), site.first.manifest);
    }
    EXPECT_EQ(readTestFile(site.progressFile()),
              progressText(site.lane(), site.fixture.journal.sourceKey(), site.first.manifest, 64));

    // The summary counts the savings of its own run, while storedBytesSaved() adds up all
    // compressed rows, so the first batch has to be subtracted.
    const std::int64_t savedBefore = site.storedBytesSaved();
    const J secondRun = site.lane().maintain();
    EXPECT_EQ(secondRun.text(), summary("vaultCaughtUp", 128, 1, 64, 64, site.storedBytesSaved() - savedBefore).text());
    EXPECT_EQ(site.rowsAt(0), 0);
    EXPECT_EQ(readTestFile(site.progressFile()),
              progressText(site.lane(), site.fixture.journal.sourceKey(), site.head.manifest, 128));
    {
        Database database(site.path(), false, false);
        // By now each row is compressed, and record() must still give the id and body as they were
        // first written.
        for (const auto& event : site.fixture.journal.events()) {
            EXPECT_EQ(database.record(event.sequence).record, (Record{event.sequence, event.id, event.body}));
        }
    }

    // Caught up: nothing is written, not even the progress file.
    const std::string journalBytes = readTestFile(site.path());
    // Equal text would not reveal a file written again with the same content; the time stamp does.
    const auto progressStamp = std::filesystem::last_write_time(site.progressFile());
    EXPECT_EQ(site.lane().maintain().text(), summary("vaultCaughtUp", 128, 0, 0, 0, 0).text());
    EXPECT_EQ(readTestFile(site.path()), journalBytes);
    EXPECT_EQ(std::filesystem::last_write_time(site.progressFile()), progressStamp);

    EventJournal player(site.lane().journal, owner, limits);
    EXPECT_EQ(player.read(0, 128, false), playerView);
    const JournalEvent event(UUID::derived("after-compaction"), owner, UUID::derived("run"),
                             JournalEventKind::diagnostic, JournalEvidence::systemState, 1700000000000, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, "after", std::nullopt, std::nullopt);
    player.append(std::span(&event, 1));
    // The new event follows the 128 old ones, so it is the first to be read after sequence 128.
    EXPECT_EQ(player.read(128, 1, false).at(0).event, event);
}

// A body too short to save 48 bytes keeps codec 0 (only checked); a batch whose rows were
// compacted by a run that then failed to record its progress is proven again and recorded.
TEST(BodyCompaction, LeavesShortBodiesAndFinishesACommittedBatch) {
    ScratchDirectory scratch{"sorvanti-compaction-short"};
    RetentionLaneFixture fixture{scratch.path()};
    // Sequences 1 to 3 are long enough to be compressed and the raw event below becomes sequence
    // 4, so one batch holds both kinds.
    fixture.journal.append(3, 600);
    // The shortest body a packet may carry: its id, the identity and the evidence.
    const std::string id = UUID::derived("short body").uppercaseString();
    fixture.journal.appendRaw(id, J::object({{"id", J::string(id)},
                                             {"identity", fixture.lane.identity},
                                             {"evidence", J::string("systemState")}})
                                      .text());
    fixture.archive(1, 4);
    fixture.journal.migrateToSchema2();

    {
        // The rename that publishes the progress file fails when the rows are already committed.
        // The scope removes the fault before the next run.
        testing::ScopedPublicationFault lost(PublicationFault::rename);
        EXPECT_EQ(codeOf([&] { fixture.lane.maintain(); }), "state_publish");
    }
    EXPECT_FALSE(exists(fixture.lane.vault + "/maintenance-current.json"));
    const auto codecs = [&] {
        Database database(fixture.lane.databasePath(), false, false);
        std::vector<std::int64_t> stored;
        for (std::int64_t sequence = 1; sequence <= 4; ++sequence) stored.push_back(database.record(sequence).codec);
        return stored;
    };
    // Sequences 1 to 3 stay compressed although the run failed; 4 was left alone because
    // compressing it saves too little.
    EXPECT_EQ(codecs(), (std::vector<std::int64_t>{1, 1, 1, 0}));
    // The second run proves all 4 events again but finds nothing left to change: 1 batch, 4
    // checked, 0 compacted, 0 bytes saved.
    EXPECT_EQ(fixture.lane.maintain().text(), summary("vaultCaughtUp", 4, 1, 4, 0, 0, 4).text());
    EXPECT_EQ(codecs(), (std::vector<std::int64_t>{1, 1, 1, 0}));
    EXPECT_TRUE(exists(fixture.lane.vault + "/maintenance-current.json"));
}

// A failing commit rolls the batch back: no row changes and no progress is recorded; the next
// run compacts the batch.
TEST(BodyCompaction, AFailedCommitChangesNoRow) {
    CompactionLane site;
    const J before = contentDigest(site.path());
    {
        testing::SystemCallFaultInjector refuse(posix::SystemCall::sqliteWrite, EIO, 0, -1);
        EXPECT_EQ(codeOf([&] { site.lane().maintain(); }), "database_statement");
        // Proves that a write really was refused, so the test cannot pass without its fault.
        EXPECT_GE(refuse.failures(), 1);
    }
    EXPECT_EQ(contentDigest(site.path()), before);
    EXPECT_EQ(site.rowsAt(1), 0);
    EXPECT_FALSE(exists(site.progressFile()));
    // Without recorded progress the next run begins with the first batch, and so ends at 64 and
    // not at 128.
    EXPECT_EQ(*site.lane().maintain().find("throughSequence"), J::number(64));
}

// Each check of the run, on a lane that has (or has not yet) compacted its first batch: the lane
// is deferred with the check's code and nothing of the journal or the progress changes.
TEST(BodyCompaction, RefusesLanesThatDoNotProveTheirBatch) {
    // `arrange` damages the lane or puts a lease into the optional it is given. `afterFirstBatch`
    // decides whether a run has already recorded its progress through 64.
    struct Case {
        const char* name;
        bool afterFirstBatch;
        std::function<void(CompactionLane&, std::optional<Lease>&)> arrange;
        std::string expected;
    };
    const auto body = [](std::int64_t sequence) {
        return [sequence](CompactionLane& site, std::optional<Lease>&) {
            auto db = site.fixture.journal.connect();
            // The new word is as long as the old one, so the body keeps its length and only its
            // content gives the change away. The row must not be compressed yet, since the body is
            // edited as plain text.
            auto update = db.prepare("UPDATE events SET body=CAST(replace(CAST(body AS TEXT),'event','Event') AS BLOB) "
                                     "WHERE sequence=?");
            update.bindInt64(1, sequence);
            update.run();
        };
    };
    // The text comes from a function because the manifests it may name exist only once the case
    // has built its site.
    const auto vaultFile = [](const char* name, std::function<std::string(CompactionLane&)> text) {
        return [name, text](CompactionLane& site, std::optional<Lease>&) { site.fixture.vault.write(name, text(site)); };
    };
    // The three changed bodies meet different checks: 10 lies inside the batch 1 to 64, 1 is
    // refused as a foreign source before the batch's bodies are judged, and 128 is noticed
    // although the batch ends at 64.
    const Case cases[] = {
        {"vault without a current pointer", false,
         [](CompactionLane& site, std::optional<Lease>&) { std::filesystem::remove(site.fixture.vault.file("current.json")); },
         "unsafe_path"},
        {"pointer of version 2", false,
         vaultFile("current.json", [](CompactionLane& site) {
             // The manifest is the real head, so only the version is wrong.
             return "{\"manifest\":\"" + site.head.manifest + "\",\"schemaVersion\":2}";
         }),
         "vault_pointer"},
        {"player holds the journal", false,
         [](CompactionLane& site, std::optional<Lease>& held) { held.emplace(site.lane().journal + "/journal.lock"); },
         "owner_busy"},
        {"preparation holds the vault", false,
         [](CompactionLane& site, std::optional<Lease>& held) { held.emplace(site.lane().vault + "/archive.lock"); },
         "owner_busy"},
        {"progress cannot be looked up", false,
         [](CompactionLane&, std::optional<Lease>&) {},  // the fault is injected below
         "progress_unavailable"},
        {"journal still at schema 1", false,
         [](CompactionLane& site, std::optional<Lease>&) { site.fixture.journal.execute("PRAGMA user_version=1"); },
         "maintenance_schema2_required"},
        {"a body inside the batch changed", false, body(10), "source_body_changed"},
        {"event 1 changed", false, body(1), "foreign_source"},
        {"the head's last event changed", false, body(128), "source_prefix_changed"},
        {"vault made for another journal file", false,
         [](CompactionLane& site, std::optional<Lease>&) {
             // The events are the journal's own; only the source key is another.
             const auto moved = site.fixture.vault.add(site.fixture.reply(1, 64), std::string(64, 'a'), J::null());
             site.fixture.vault.setCurrent(moved.manifest);
         },
         "foreign_source"},
        {"management binding of another anchor", false,
         [](CompactionLane& site, std::optional<Lease>&) {
             J binding = J::parse(site.fixture.vault.read("management-binding.json"));
             binding.set("anchor", J::string(std::string(64, 'b')));
             site.fixture.vault.write("management-binding.json", binding.text());
         },
         "foreign_binding"},
        {"progress of another stream", true,
         [](CompactionLane& site, std::optional<Lease>&) {
             // Manifest and sequence are those of the real first batch, so the refusal rests on
             // the stream alone.
             Lane other = site.lane();
             other.binding.set("streamID", J::string("00000000-0000-4000-8000-000000000000"));
             site.fixture.vault.write("maintenance-current.json",
                                      progressText(other, site.fixture.journal.sourceKey(), site.first.manifest, 64));
         },
         "maintenance_head_changed"},
        {"progress through a sequence its manifest does not end at", true,
         [](CompactionLane& site, std::optional<Lease>&) {
             // The first archive ends at 64, so a record that names its manifest with 63
             // contradicts itself.
             site.fixture.vault.write("maintenance-current.json", progressText(site.lane(), site.fixture.journal.sourceKey(),
                                                                               site.first.manifest, 63));
         },
         "maintenance_head_changed"},
        {"progress with an extra key", true,
         vaultFile("maintenance-current.json", [](CompactionLane&) { return std::string("{\"extra\":1}"); }),
         "json_keys"},
        {"next batch does not follow the progress", true,
         [](CompactionLane& site, std::optional<Lease>&) {
             // A second archive of 65..128 that claims to start the chain, named by "batch-64.json".
             site.fixture.vault.add(site.fixture.reply(65, 128), site.fixture.journal.sourceKey(), J::null());
         },
         "maintenance_chain_changed"},
        {"batch file of the start missing", false,
         [](CompactionLane& site, std::optional<Lease>&) { std::filesystem::remove(site.fixture.vault.file("batch-0.json")); },
         "unsafe_path"},
    };
    for (const Case& c : cases) {
        CompactionLane site;
        if (c.afterFirstBatch) site.lane().maintain();
        // Keeps a lease held while maintain() runs. Declared after the site, it is released before
        // the scratch directory goes.
        std::optional<Lease> held;
        c.arrange(site, held);
        // Taken after `arrange`, so that the case's own damage does not count as a change made by
        // the run.
        const J digest = contentDigest(site.path());
        // An empty text stands for a missing file, so the comparison below also catches a progress
        // file that the refused run created.
        const std::string progress = exists(site.progressFile()) ? readTestFile(site.progressFile()) : "";
        std::optional<testing::SystemCallFaultInjector> fault;
        if (c.expected == "progress_unavailable") {
            // This lane has no progress file yet, but a lookup that fails with EACCES does not
            // prove that. The run must stop instead of taking the file for missing and starting
            // from the first batch.
            fault.emplace(posix::SystemCall::lstat, EACCES, 0, 1, "maintenance-current.json");
        }
        EXPECT_EQ(codeOf([&] { site.lane().maintain(); }), c.expected) << c.name;
        EXPECT_EQ(contentDigest(site.path()), digest) << c.name;
        EXPECT_EQ(exists(site.progressFile()) ? readTestFile(site.progressFile()) : "", progress) << c.name;
    }
}

// Two lanes, the second failing: both are listed, the first with its summary.
TEST(BodyCompaction, OneFailingLaneDoesNotStopTheOther) {
    CompactionLane site;
    RetentionLaneFixture chime{site.scratch.path(), "chime"};
    // This lane is migrated but nothing of it is archived, so it fails with the same code as the
    // vault without a current pointer above.
    chime.journal.append(2);
    chime.journal.migrateToSchema2();
    const auto files = testing::writeRetentionPlan(site.scratch.path(), {&site.lane(), &chime.lane});

    const J result = maintenance(files.plan, configuration(files.configuration));
    // The pass as a whole counts as completed; a deferred lane shows only in its own entry, with
    // the failure code as its reason.
    EXPECT_EQ(result.text(), J::object({{"state", J::string("completed")},
                                 {"lanes", J::array({J::object({{"lane", J::string("song")},
                                                                {"result", summary("batchBudgetReached", 64, 1, 64, 64,
                                                                                   site.storedBytesSaved())}}),
                                                     J::object({{"lane", J::string("chime")},
                                                                {"state", J::string("deferred")},
                                                                {"reason", J::string("unsafe_path")}})})}})
                                 .text());
    // A plan that cannot be read fails the whole pass.
    EXPECT_EQ(codeOf([&] { maintenance(site.scratch.path() / "missing.json", configuration(files.configuration)); }),
              "unsafe_path");
}

}  // namespace
}  // namespace sorvanti
