/*
 * Migrates a generated journal and then runs restorePreparation over it, checking the returned
 * JSON, the bytes and inodes on disk and the failure codes. The fixture appends events, keeps the
 * database bytes from before the migration and then migrates, so original_ and migrated_ describe
 * the two states a restore moves between. The refusal and temporary-file tests run several cases
 * over that one lane, so every case depends on the state the case before it left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FailureCode.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/VaultFixture.h"
#include "PreparationSupport.h"
#include "SorvantiStartup/Preparation.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::statOf;
using testing::namesIn;
using testing::migrateLane;
using testing::readTestFile;
using testing::RetentionLaneFixture;
using testing::ScratchDirectory;
using testing::userVersion;

class RestoreTest : public ::testing::Test {
protected:
    // The bytes must be read before migrateLane rewrites the database. Read afterwards, original_
    // would hold the migrated file and the comparisons with it would prove nothing about the
    // backup.
    void SetUp() override {
        lane_.journal.append(50);
        original_ = readTestFile(path());
        migrated_ = migrateLane(lane());
    }

    const Lane& lane() const { return lane_.lane; }
    std::string path() const { return lane_.lane.databasePath(); }
    // Takes the hash from the migration's own record, because restore puts it in the name of the
    // copy it keeps. Both dereferences are unchecked, so migrated_ has to be a full preparation
    // record and not an "alreadySchema2" reply, which has no such key.
    std::string after() const { return *migrated_.find("afterSHA256")->asString(); }
    // The outer state is "restored" even when the lane's own result says "alreadyRestored"; only
    // the inner result varies between the tests.
    J laneResult(J result) const {
        return J::object({{"state", J::string("restored")},
                          {"lanes", J::array({J::object({{"lane", J::string("song")}, {"result", std::move(result)}})})},
                          {"audioOpened", J::boolean(false)}});
    }

    // Declared before lane_, which is built inside this directory: members are initialised in this
    // order and destroyed in reverse, so the directory outlives the lane.
    ScratchDirectory scratch_{"sorvanti-restore"};
    RetentionLaneFixture lane_{scratch_.path()};
    std::string original_;
    J migrated_;
};

TEST_F(RestoreTest, PutsTheBackupBackAndKeepsTheMigratedFile) {
    const std::string migratedBytes = readTestFile(path());
    // Taken before the restore. If the path still had this inode afterwards, the migrated file
    // would have been overwritten in place instead of being replaced by another file.
    const ino_t migratedInode = statOf(path()).st_ino;
    const std::string kept = lane().vault + "/schema2-before-restore-" + after() + ".sqlite";

    EXPECT_EQ(restorePreparation({lane()}), laneResult(J::object({{"state", J::string("restored")},
                                                                  {"sourceSHA256", J::string(Sha256::hex(original_))},
                                                                  {"preservedSchema2", J::string(kept)}})));
    EXPECT_EQ(readTestFile(path()), original_);
    const struct stat restored = statOf(path());
    EXPECT_NE(restored.st_ino, migratedInode);
    // The 07777 mask keeps the set-id and sticky bits in the comparison, so exactly 0600 passes.
    // The link count below shows that no second name still points to the restored file.
    EXPECT_EQ(restored.st_mode & 07777, 0600u);
    EXPECT_EQ(restored.st_nlink, 1u);
    EXPECT_EQ(readTestFile(kept), migratedBytes);
    // An exact listing, so a leftover temporary or rollback journal beside the database would fail
    // here.
    EXPECT_EQ(namesIn(lane().journal), (std::vector<std::string>{"events.sqlite", "journal.lock"}));
    EXPECT_EQ(userVersion(path()), 1);

    EXPECT_EQ(restorePreparation({lane()}), laneResult(J::object({{"state", J::string("alreadyRestored")}})));

    // Migrating again reproduces the same file and records, and restoring again reuses the copy.
    EXPECT_EQ(migrateLane(lane()), migrated_);
    EXPECT_EQ(readTestFile(path()), migratedBytes);
    // The same migrated bytes give the same afterSHA256 and so the same kept name. An unchanged
    // inode after the second restore shows that the existing copy was used and not written anew.
    const ino_t keptInode = statOf(kept).st_ino;
    EXPECT_EQ(*restorePreparation({lane()}).find("lanes"), *laneResult(J::object({{"state", J::string("restored")},
                                                                                     {"sourceSHA256", J::string(Sha256::hex(original_))},
                                                                                     {"preservedSchema2", J::string(kept)}}))
                                                                 .find("lanes"));
    EXPECT_EQ(statOf(kept).st_ino, keptInode);
}

TEST_F(RestoreTest, RefusesWhatItCannotPutBackExactly) {
    const std::string record = lane().vault + "/schema-preparation.json";
    // Returns the damage as a function to run later. It captures by copy because key and value are
    // parameters that are gone by the time the case runs.
    const auto edited = [&](const char* key, J value) {
        return [=] {
            J changed = J::parse(readTestFile(record));
            changed.set(key, value);
            testing::writeTestFile(record, changed.text());
        };
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string expected;
    };
    // Each case changes one thing in an otherwise restorable lane, so the expected code belongs to
    // that change alone.
    const Case cases[] = {
        {"the player appended an event", [&] { lane_.journal.append(1); }, "restore_source_changed"},
        {"the backup was altered",
         [&] {
             const std::string backup = *migrated_.find("backup")->asString();
             testing::writeTestFile(backup, readTestFile(backup) + "x");
         },
         "backup_integrity"},
        {"a record of another lane", edited("binding", J::object()), "backup_binding"},
        {"a record of another journal file", edited("sourceKey", J::string(std::string(64, '0'))), "backup_binding"},
        {"a record version as text", edited("schemaVersion", J::string("1")), "backup_binding"},
        {"no afterSHA256", edited("afterSHA256", J::null()), "json_string"},
        {"never migrated", [&] { std::filesystem::remove(record); }, "unsafe_path"},
    };
    for (const Case& c : cases) {
        // The whole scratch directory is saved before the damage and copied back after the check.
        // The copy overwrites and adds files but deletes none, so a new case that creates an extra
        // file must remove it itself.
        ScratchDirectory saved{"sorvanti-restore-saved"};
        const auto options = std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing;
        std::filesystem::copy(scratch_.path(), saved.path(), options);
        c.damage();
        // Read after the damage, since the first case changes the database itself. The refusal
        // must leave the file as the damage left it.
        const std::string before = readTestFile(path());
        EXPECT_EQ(codeOf([&] { restorePreparation({lane()}); }), c.expected) << c.name;
        EXPECT_EQ(readTestFile(path()), before) << c.name;
        std::filesystem::remove(record);
        std::filesystem::copy(saved.path(), scratch_.path(), options);
    }
}

// A killed restore can leave its temporary copy in the journal directory. The next run that may
// write the lane removes it under the lane's locks and leaves every other name alone; the request
// mode writes nothing, so it leaves it too.
TEST_F(RestoreTest, TheTemporaryAKilledRestoreLeftIsRemovedAndNothingElse) {
    // Near misses of a temporary's name: five and seven characters after the prefix instead of
    // six, an underscore among the six, no leading dot, a suffix, and another prefix.
    const std::vector<std::string> others = {".restore-abc12", ".restore-abc1234", ".restore-ab_12c", "restore-abc123",
                                             ".restore-abc123.sqlite", ".prepare-Ab12Cd"};
    for (const std::string& name : others) testing::writeTestFile(lane().journal + "/" + name, name);
    std::vector<std::string> kept = {"events.sqlite", "journal.lock"};
    kept.insert(kept.end(), others.begin(), others.end());
    // The listing is compared as an ordered vector, and the names that start with a dot sort
    // before "events.sqlite".
    std::sort(kept.begin(), kept.end());
    std::vector<ino_t> inodes;
    // Content alone would not reveal a file that was deleted and written again, so the inodes are
    // kept too.
    for (const std::string& name : others) inodes.push_back(statOf(lane().journal + "/" + name).st_ino);

    // As a killed run leaves it: mkstemp's name, part of the backup written.
    const auto leaveTemporary = [&] {
        posix::TemporaryFile left = posix::createTemporaryFile(lane().journal + "/.restore-");
        posix::writeAll(left.descriptor.get(), original_.data(), original_.size() / 2);
        return left.path.string();
    };
    struct Run {
        const char* name;
        std::function<J()> run;
        J expected;
    };
    // The order matters: the fixture starts out migrated, the first run restores it, the second
    // finds it restored, and the third migrates it again and must return the same record as the
    // migration in SetUp.
    const Run runs[] = {
        {"restore", [&] { return restorePreparation({lane()}); },
         laneResult(J::object({{"state", J::string("restored")},
                               {"sourceSHA256", J::string(Sha256::hex(original_))},
                               {"preservedSchema2",
                                J::string(lane().vault + "/schema2-before-restore-" + after() + ".sqlite")}}))},
        {"restore of a restored lane", [&] { return restorePreparation({lane()}); },
         laneResult(J::object({{"state", J::string("alreadyRestored")}}))},
        {"migration", [&] { return migrateLane(lane()); }, migrated_},
    };
    for (const Run& r : runs) {
        const std::string left = leaveTemporary();
        preparationRequest({lane()});
        EXPECT_TRUE(std::filesystem::exists(left)) << r.name;

        EXPECT_EQ(r.run(), r.expected) << r.name;
        EXPECT_EQ(namesIn(lane().journal), kept) << r.name;
        for (std::size_t i = 0; i < others.size(); ++i) {
            const std::string path = lane().journal + "/" + others[i];
            EXPECT_EQ(readTestFile(path), others[i]) << r.name;
            EXPECT_EQ(statOf(path).st_ino, inodes[i]) << r.name;
        }
    }
}

// Once restored, a journal the player has written to since can no longer be migrated: its backup
// record would differ from the stored one. The conflict is found before another copy is made.
TEST_F(RestoreTest, ARestoredJournalThatChangedIsNotMigratedAgain) {
    restorePreparation({lane()});
    lane_.journal.append(1);
    // Listed after the append and before the attempt. The extra event changes the file's hash,
    // which is part of a backup's name, so a copy made before the conflict was noticed would show
    // up as one more name.
    const std::vector<std::string> vault = namesIn(lane().vault);
    EXPECT_EQ(codeOf([&] { migrateLane(lane()); }), "immutable_conflict");
    EXPECT_EQ(namesIn(lane().vault), vault);
    EXPECT_EQ(userVersion(path()), 1);
}

}  // namespace
}  // namespace sorvanti
