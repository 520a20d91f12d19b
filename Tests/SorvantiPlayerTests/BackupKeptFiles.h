#pragma once

// What the tests of scripts/backup share: the kinds of backup the manual makes and puts back, and
// a scratch directory laid out as the manual lays out what they keep, with "backup" on the PATH.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Fixtures/BackupProgram.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti::backups {

namespace fs = std::filesystem;
using testing::DirectoryTree;
using testing::handOver;
using testing::otherAccount;
using testing::ProcessOutput;

// A kind of backup the manual makes and puts back: its blocks, the archive the backup writes, the
// directories below the scratch directory of KeptFiles that it keeps, and what its restore brings
// back: `restored` whole, after moving what is left of it into a directory of its own whose name
// begins with `aside` (none for a restore that only fills in), and of each of `filled` only what
// is missing. The loss takes the files `lost`; `changed` are files that change after the backup
// and survive. `other` is a backup of another kind, whose archive `otherArchive` can stand in for
// this one's.
struct BackupKind {
    std::string name;
    std::string backup;
    std::string restore;
    std::string archive;
    std::string restored;
    std::string aside;
    std::vector<std::string> filled;
    std::vector<std::string> lost;
    std::vector<std::string> changed;
    std::string of;
    std::vector<std::string> oldArchive;
    std::string other;
    std::string otherName;
    std::string otherArchive;
    std::string noWholeBackup;
};

inline const BackupKind classicBackup{.name = "classic",
                               .backup = "classic",
                               .restore = "classic restore",
                               .archive = "classic.tar",
                               .restored = "srv/classic",
                               .aside = "srv/classic.lost-",
                               .filled = {"srv/bin", "srv/credential"},
                               .lost = {"srv/classic/config.json", "srv/bin/SorvantiPlayer",
                                        "srv/credential/credential.json"},
                               .changed = {"srv/bin/SorvantiStartup"},
                               .of = "srv",
                               .oldArchive = {"bin", "credential", "classic"},
                               .other = "content",
                               .otherName = "content",
                               .otherArchive = "content.tar",
                               .noWholeBackup = "no whole backup in BACKUP: nothing changed"};
inline const BackupKind inboxBackup{.name = "classic",
                             .backup = "classic",
                             .restore = "classic inbox restore",
                             .archive = "classic.tar",
                             .restored = "srv/classic/inbox",
                             .aside = "srv/inbox.lost-",
                             .filled = {},
                             .lost = {"srv/classic/inbox/installed-record.json"},
                             .changed = {"srv/classic/config.json"},
                             .of = "srv",
                             .oldArchive = {"bin", "credential", "classic"},
                             .other = "content",
                             .otherName = "content",
                             .otherArchive = "content.tar",
                             .noWholeBackup = "no whole backup of the inbox in BACKUP: nothing changed"};
inline const BackupKind contentBackup{.name = "content",
                               .backup = "content",
                               .restore = "content restore",
                               .archive = "content.tar",
                               .restored = "content",
                               .aside = "content.lost-",
                               .filled = {},
                               .lost = {"content/initialize.json"},
                               .changed = {},
                               .of = "content",
                               .oldArchive = {"."},
                               .other = "classic",
                               .otherName = "classic",
                               .otherArchive = "classic.tar",
                               .noWholeBackup = "no whole backup in BACKUP: nothing changed"};
inline const BackupKind siteBackup{.name = "site",
                            .backup = "site",
                            .restore = "site restore",
                            .archive = "device.tar",
                            .restored = "",
                            .aside = "",
                            .filled = {"srv/credential", "srv/bundle-1"},
                            .lost = {"srv/credential/credential.json", "srv/bundle-1/bin/SorvantiPlayer"},
                            .changed = {"srv/bundle-1/SHA256SUMS.json"},
                            .of = "srv",
                            .oldArchive = {"credential", "bundle-1"},
                            .other = "classic",
                            .otherName = "classic",
                            .otherArchive = "classic.tar",
                            .noWholeBackup = "no whole backup in BACKUP: nothing changed"};
inline const std::vector<BackupKind> everyKind = {classicBackup, inboxBackup, contentBackup, siteBackup};

// What the directories a restore of a kind puts back hold: `restored` (empty when absent), then
// each of `filled`.
struct Kept {
    DirectoryTree restored;
    std::vector<DirectoryTree> filled;
    bool operator==(const Kept&) const = default;
};

// Backups' names: a first one, and one a second later.
inline const std::string firstSecond = "20261218-142305";
inline const std::string nextSecond = "20261218-142306";

// What the kinds of backup keep, stood in for by a few files laid out as the manual lays them
// out, in a scratch directory: the device's directory "srv" in place of "/srv/sorvanti" (its
// programs, credential, "classic" with the inbox and the runtime root, a site's bundle) and the
// content directory "content". Each archive holds a large file, so that a cut falls inside it.
// The technician works in "work", where the manual's BACKUP is; "backup" is on the PATH.
class KeptFiles {
public:
    KeptFiles() {
        for (const char* directory : {"srv/bin", "srv/credential", "srv/bundle-1/bin", "srv/classic/inbox",
                                      "srv/classic/runtime/player", "content/assets/a", "work"}) {
            fs::create_directories(base / directory);
        }
        fs::permissions(base / "content", fs::perms::owner_all, fs::perm_options::replace);
        const std::string program(256 * 1024, 'p');
        testing::writeTestFile(base / "srv/bin/SorvantiPlayer", program, 0700);
        testing::writeTestFile(base / "srv/bin/SorvantiStartup", "startup 1", 0700);
        testing::writeTestFile(base / "srv/bundle-1/bin/SorvantiPlayer", program, 0755);
        testing::writeTestFile(base / "srv/bundle-1/SHA256SUMS.json", "{}", 0644);
        testing::writeTestFile(base / "srv/credential/credential.json", R"({"deviceID":"device-0001"})");
        testing::writeTestFile(base / "srv/credential/.pair-1", "pairing");
        testing::writeTestFile(base / "srv/classic/config.json", "{}");
        testing::writeTestFile(base / "srv/classic/inbox/installed-record.json", "{}");
        testing::writeTestFile(base / "srv/classic/inbox/downloads.caf", program);
        testing::writeTestFile(base / "srv/classic/runtime/player/current.json", "{}");
        testing::writeTestFile(base / "content/initialize.json", "{}");
        testing::writeTestFile(base / "content/assets/a/playback.caf", program);
    }

    // Runs the manual's backup block `name` with `prefix` before it, on these directories, in
    // the technician's directory.
    ProcessOutput run(const std::string& name, const std::string& prefix = "") const {
        const testing::BackupTurn turn;
        return runInTurn(name, prefix);
    }

    // The same, in a turn the caller holds.
    ProcessOutput runInTurn(const std::string& name, const std::string& prefix = "") const {
        return testing::runManualBlock(block(name, prefix), work, scratch.path());
    }

    // The manual's backup block `name` as run() runs it, to be run in `work`.
    testing::ManualBlock block(const std::string& name, const std::string& prefix = "") const {
        testing::ManualBlock block = testing::manualBlock("operating.md", "backup", name);
        if (block.body.find("CONTENT") != std::string::npos) {
            testing::replaceInBlock(block, "CONTENT", (base / "content").string());
        }
        testing::asDeviceUser(block, base / "srv");
        block.body = program.prefix() + prefix + block.body;
        return block;
    }

    // A backup of the kind, made at `second` when given.
    void backUp(const BackupKind& kind, const std::string& second = "") const {
        if (!second.empty()) program.watch({.stamp = second});
        const ProcessOutput made = run(kind.backup);
        program.unwatch();
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        ASSERT_EQ(made.err, "");
    }

    Kept kept(const BackupKind& kind) const {
        Kept kept;
        if (!kind.restored.empty() && fs::exists(base / kind.restored)) {
            kept.restored = testing::directoryTree(base / kind.restored);
        }
        for (const std::string& directory : kind.filled) {
            kept.filled.push_back(testing::directoryTree(base / directory));
        }
        return kept;
    }

    // The files the loss takes get `text` at their end, so that a later backup holds others.
    void change(const BackupKind& kind, const std::string& text) const {
        for (const std::string& file : kind.lost) std::ofstream(base / file, std::ios::binary | std::ios::app) << text;
    }

    // The loss: the kind's lost files go, a file is written where the restore puts back, and its
    // changed files change.
    void lose(const BackupKind& kind) const {
        for (const std::string& file : kind.lost) fs::remove(base / file);
        for (const std::string& file : kind.changed) testing::writeTestFile(base / file, "changed since the backup");
        std::vector<std::string> places = kind.filled;
        if (!kind.restored.empty()) places.push_back(kind.restored);
        for (const std::string& place : places) testing::writeTestFile(base / place / "since-backup", "written since");
    }

    // What each directory the restores of `kind` moved aside holds, sorted; a directory left
    // empty by a move that was cut off is left out.
    std::vector<DirectoryTree> movedAside(const BackupKind& kind) const {
        std::vector<DirectoryTree> trees;
        if (kind.aside.empty()) return trees;
        const fs::path aside = base / kind.aside;
        for (const std::string& name : posix::listDirectory(aside.parent_path())) {
            const fs::path moved = aside.parent_path() / name / fs::path(kind.restored).filename();
            if (name.starts_with(aside.filename().string()) && fs::exists(moved)) {
                trees.push_back(testing::directoryTree(moved));
            }
        }
        std::sort(trees.begin(), trees.end());
        return trees;
    }

    // How many directories the restores of `kind` made to move what was left aside into.
    std::size_t asideDirectories(const BackupKind& kind) const {
        const std::vector<std::string> names = posix::listDirectory((base / kind.aside).parent_path());
        return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
            return name.starts_with(fs::path(kind.aside).filename().string());
        }));
    }

    // The staging directories a restore left, in the directories restores stage in.
    std::vector<fs::path> staging() const {
        std::vector<fs::path> left;
        for (const fs::path& place : {base, base / "srv"}) {
            for (const std::string& name : posix::listDirectory(place)) {
                if (name.starts_with(".backup-restore-")) left.push_back(place / name);
            }
        }
        return left;
    }

    // After a restore that ended: `restored` holds what the backup held, and each of `filled`
    // what was left, and the backup's files that were not.
    void expectRestored(const BackupKind& kind, const Kept& left, const Kept& backedUp) const {
        const Kept now = kept(kind);
        EXPECT_EQ(now.restored, backedUp.restored);
        for (std::size_t index = 0; index < kind.filled.size(); ++index) {
            DirectoryTree expected = left.filled[index];
            expected.insert(backedUp.filled[index].begin(), backedUp.filled[index].end());
            EXPECT_EQ(now.filled[index], expected) << kind.filled[index];
        }
        EXPECT_EQ(staging(), std::vector<fs::path>{});
    }

    testing::ScratchDirectory scratch{"kept-files"};
    fs::path base = fs::canonical(scratch.path());
    fs::path work = base / "work";
    testing::BackupOnPath program{base / "programs", base};
};


// The user who runs the tests, who stands for the device's user, as the program names it.
inline std::string me() { return testing::ownerName(::getuid()); }

inline void setMode(const fs::path& path, unsigned mode) {
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// The directory of the backup made at the next second.
inline fs::path nextBackup(const KeptFiles& files) { return files.work / "BACKUP" / nextSecond; }

}  // namespace sorvanti::backups
