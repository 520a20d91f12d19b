/*
 * Checks the request built from a set of lanes, calling preparationRequest directly. The first
 * test compares whole requests for lanes with and without an archive. The second breaks one thing
 * per case in a fresh lane and expects a specific failure code, then takes the journal lock itself
 * to show that the failed request let go of it. The last leaves an interrupted transaction behind
 * and checks that its rollback journal survives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "FailureCode.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "SorvantiStartup/Database.h"
#include "SorvantiStartup/Lease.h"
#include "SorvantiStartup/PacketProof.h"
#include "SorvantiStartup/Preparation.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::namesIn;
using testing::RetentionLaneFixture;
using testing::retentionLaneRequest;
using testing::ScratchDirectory;

// Covers both states of a lane: without an archive it starts after sequence 0 with a null
// previous, and with one it starts after the last archived event and names the head manifest.
TEST(PreparationRequest, PinsEachLaneToItsJournalAndVaultHead) {
    ScratchDirectory scratch{"sorvanti-request"};
    RetentionLaneFixture song{scratch.path(), "song"};
    RetentionLaneFixture chime{scratch.path(), "chime"};
    song.journal.append(5);
    chime.journal.append(2);

    const J empty = preparationRequest({song.lane});
    EXPECT_EQ(empty, testing::retentionRequest({retentionLaneRequest(song.lane.binding, song.journal.sourceKey(),
                                                                     song.journal.anchor(), 0)}));
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text has this prefix.
    EXPECT_EQ(empty.text().rfind("{\"kind\":\"retentionPreparationRequest\",\"lanes\":[{\"afterSequence\":0,\"anchor\":\"", 0),
              0u);
    EXPECT_NE(empty.text().find("\"previous\":null,\"sourceKey\":\""), std::string::npos);
    EXPECT_TRUE(empty.text().ends_with("],\"schemaVersion\":1}")) << empty.text();
    // Nothing but the lock files is written.
    EXPECT_EQ(namesIn(song.lane.vault), std::vector<std::string>{"archive.lock"});
    // The exact list also shows that reading the journal left no -wal, -shm or -journal file
    // beside it.
    EXPECT_EQ(namesIn(song.lane.journal), (std::vector<std::string>{"events.sqlite", "journal.lock"}));

    song.archive(1, 2);
    // Archives 1-2 and 3-4 form a chain and only the second is its head. The song lane must
    // therefore continue after 4 with that manifest as previous, although event 5 is already in
    // the journal. The chime lane in the same request still starts after 0.
    const auto head = song.archive(3, 4);
    EXPECT_EQ(preparationRequest({song.lane, chime.lane}),
              testing::retentionRequest(
                  {retentionLaneRequest(song.lane.binding, song.journal.sourceKey(), song.journal.anchor(), 4,
                                        J::string(head.manifest)),
                   retentionLaneRequest(chime.lane.binding, chime.journal.sourceKey(), chime.journal.anchor(), 0)}));
}

TEST(PreparationRequest, RefusesLanesItCannotVouchFor) {
    struct Case {
        // Each case changes a working lane in one way. A lease a case needs goes into the optional
        // owned by the loop, so it is still held when the request runs.
        const char* name;
        std::function<void(RetentionLaneFixture&, std::optional<Lease>&)> arrange;
        std::string expected;
    };
    // Makes a real archive first and then overwrites one vault file, so that this file is the only
    // thing wrong. The returned function captures by value because it runs after this call's
    // parameters are gone.
    const auto vaultFile = [](const char* name, const char* text) {
        return [=](RetentionLaneFixture& lane, std::optional<Lease>&) {
            lane.archive(1, 2);
            lane.vault.write(name, text);
        };
    };
    const Case cases[] = {
        {"journal directory readable by the group",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) { ::chmod(lane.lane.journal.c_str(), 0750); },
         "unsafe_path"},
        {"vault is a file",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             // The directory has to go first, so that a regular file can take the same path.
             std::filesystem::remove_all(lane.lane.vault);
             testing::writeTestFile(lane.lane.vault, "x");
         },
         "unsafe_path"},
        {"player holds the journal",
         [](RetentionLaneFixture& lane, std::optional<Lease>& held) { held.emplace(lane.lane.journal + "/journal.lock"); },
         "owner_busy"},
        {"compaction holds the vault",
         [](RetentionLaneFixture& lane, std::optional<Lease>& held) { held.emplace(lane.lane.vault + "/archive.lock"); },
         "owner_busy"},
        {"empty -wal file",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             // The file is empty, so its presence alone must be enough for the refusal.
             testing::writeTestFile(lane.lane.databasePath() + "-wal", "");
         },
         "database_mode"},
        {"-shm file",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             testing::writeTestFile(lane.lane.databasePath() + "-shm", "x");
         },
         "database_mode"},
        {"journal of another device",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             lane.journal.execute("UPDATE identity SET device='device-2'");
         },
         "foreign_source"},
        {"pointer with an extra key", vaultFile("current.json", "{\"extra\":1,\"manifest\":\"x\",\"schemaVersion\":1}"),
         "json_keys"},
        {"pointer of version 2", vaultFile("current.json", "{\"manifest\":\"x\",\"schemaVersion\":2}"), "vault_pointer"},
        {"pointer version as text", vaultFile("current.json", "{\"manifest\":\"x\",\"schemaVersion\":\"1\"}"),
         "vault_pointer"},
        {"pointer not an object", vaultFile("current.json", "[]"), "json_object"},
        {"management binding missing",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             lane.archive(1, 2);
             std::filesystem::remove(lane.vault.file("management-binding.json"));
         },
         "unsafe_path"},
        {"management binding of another anchor",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             lane.archive(1, 2);
             J binding = J::parse(lane.vault.read("management-binding.json"));
             // 64 lower-case hex digits have the shape of a real hash, so the expected code comes
             // from the mismatch and not from a malformed value.
             binding.set("anchor", J::string(std::string(64, 'a')));
             lane.vault.write("management-binding.json", binding.text());
         },
         "source_prefix_changed"},
        {"archive made from another journal file",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             // The archive holds this lane's own events 1-2, but under the source key of a
             // different journal, and the pointer is set to it.
             lane.vault.setCurrent(lane.vault.add(lane.reply(1, 2), Sha256::hex("another journal")).manifest);
         },
         "source_prefix_changed"},
        {"archived event rewritten in the journal",
         [](RetentionLaneFixture& lane, std::optional<Lease>&) {
             lane.archive(1, 2);
             // Appends one space to the body of event 2, which lies inside the archived range 1-2.
             // The || operator yields text, so the cast stores the result as a blob.
             lane.journal.execute("UPDATE events SET acknowledged=1, body=CAST(body||' ' AS BLOB) WHERE sequence=2");
         },
         "source_prefix_changed"},
    };
    for (const Case& c : cases) {
        ScratchDirectory scratch{"sorvanti-request"};
        RetentionLaneFixture lane{scratch.path()};
        // Three events leave event 3 unarchived in the cases that archive 1-2.
        lane.journal.append(3);
        std::optional<Lease> held;
        c.arrange(lane, held);
        EXPECT_EQ(codeOf([&] { preparationRequest({lane.lane}); }), c.expected) << c.name;
        // The lease has to be dropped before the lock check below, or the case in which the player
        // holds the journal would find its own lock.
        held.reset();
        // Both locks are free again, the journal lock too when only the vault lock was refused.
        ::chmod(lane.lane.journal.c_str(), 0700);
        EXPECT_EQ(codeOf([&] { Lease journal(lane.lane.journal + "/journal.lock"); }), "ok") << c.name;
    }
}

// The request never recovers an interrupted migration: SQLite cannot roll a hot journal back on a
// read-only connection, so the lane fails and the rollback journal stays for a recovering mode.
TEST(PreparationRequest, LeavesAHotRollbackJournalAlone) {
    ScratchDirectory scratch{"sorvanti-request"};
    RetentionLaneFixture lane{scratch.path()};
    lane.journal.append(20);
    lane.journal.leaveInterruptedTransaction("UPDATE events SET acknowledged=1", true);
    // SQLite looks for a hot journal when a statement first needs to read the database, so the
    // failure carries the statement code.
    EXPECT_EQ(codeOf([&] { preparationRequest({lane.lane}); }), "database_statement");
    // A rollback in SQLite's default journal mode deletes this file, so finding it shows that no
    // recovery ran.
    EXPECT_TRUE(std::filesystem::exists(lane.lane.databasePath() + "-journal"));
}

}  // namespace
}  // namespace sorvanti
