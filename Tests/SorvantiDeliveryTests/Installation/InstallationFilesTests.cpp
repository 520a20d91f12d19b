/*
 * Exercises path checks, bounded reads, write-once publication, exclusive moves and private
 * directories against real files in scratch directories. outcomeOf turns a call's success or error
 * into text, so one table can hold both kinds of result. Errors the file system will not give on
 * demand come from hooks on the posix calls; a hook works while its object lives, so its scope
 * decides which calls it reaches. Many tests also inspect the disk after a failure, because what
 * is left there is part of the contract.
 */
#include "SorvantiDelivery/Installation/InstallationFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "InstallationTestSupport.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti::installation {
namespace {

using testing::bytesOf;
using testing::entriesOf;
using testing::modeOf;
using testing::outcomeOf;
using testing::ScratchDirectory;
using testing::writeTestFile;
namespace fs = std::filesystem;

using namespace testing::outcomes;

// A scratch tree with a real directory, a link to it and a file in it.
struct Tree {
    // The order of these members matters: each path is built from the one before it, and members
    // are initialised in the order of declaration.
    ScratchDirectory scratch;
    std::string root = scratch.path();
    std::string real = root + "/real";
    std::string link = root + "/link";
    Tree() {
        fs::create_directory(real);
        // Replacing the permissions gives exactly 0700 whatever the umask took away when the
        // directory was created.
        fs::permissions(real, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory_symlink(real, link);
        writeTestFile(real + "/file", "content");
    }
};

TEST(InstallationFilesTests, canonicalAcceptsOnlyPlainAbsolutePathsWithoutLinks) {
    Tree tree;
    // Nothing exists under this random name, so the nearest existing ancestor is "/" itself. That
    // is refused, while missing components below tree.real are accepted.
    const std::string missingBelowRoot = "/sorvanti-missing-" + UUID::random().uppercaseString();
    // The literals after \x7f and \xff are split because a hex escape swallows every hex digit
    // that follows, and b is one.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {tree.root, ok},
        {tree.real + "/file", ok},
        {tree.real + "/not/yet/there", ok},  // several missing components under a canonical ancestor
        {"", unsafePath},
        {"relative/path", unsafePath},
        {"/", unsafePath},
        {tree.real + "/", unsafePath},
        {tree.root + "//real", unsafePath},
        {tree.root + "/./real", unsafePath},
        {tree.real + "/../real", unsafePath},
        {tree.real + "/a\tb", unsafePath},
        {tree.real + "/a\x7f" "b", unsafePath},
        {tree.real + "/a\xff" "b", unsafePath},
        {"/" + std::string(4096, 'a'), unsafePath},  // 4097 bytes
        {tree.link, unsafePath},
        {tree.link + "/file", unsafePath},
        {tree.link + "/missing", unsafePath},
        {tree.real + "/file/below-a-file", unsafePath},
        {missingBelowRoot, unsafePath},
        {missingBelowRoot + "/deeper", unsafePath},
    };
    for (const auto& entry : cases) {
        std::string returned;
        EXPECT_EQ(outcomeOf([&] { returned = canonical(entry.path); }), entry.expected) << entry.path;
        // An accepted path comes back byte for byte. Nothing is normalised, so a path that would
        // need it is refused instead.
        if (entry.expected == ok) {
            EXPECT_EQ(returned, entry.path);
        }
    }
}

TEST(InstallationFilesTests, presentCountsLinksAndRefusesWhatCannotBeExamined) {
    Tree tree;
    // The target of this link is never made. A check that followed links would report the name as
    // free although an entry occupies it.
    fs::create_symlink(tree.root + "/nowhere", tree.root + "/dangling");
    EXPECT_TRUE(present(tree.real + "/file"));
    EXPECT_TRUE(present(tree.root + "/dangling"));
    EXPECT_FALSE(present(tree.root + "/absent"));
    // The path that just gave false now gives an error, because a denied lstat does not show that
    // nothing is there. Treating "cannot tell" as "absent" would let a caller go on wrongly.
    testing::SystemCallFaultInjector denied(posix::SystemCall::lstat, EACCES, 0, -1, "/absent");
    EXPECT_EQ(outcomeOf([&] { present(tree.root + "/absent"); }), unsafePath);
}

// Builds one file to read at `path` inside the private directory `root`.
using FileBuilder = std::function<void(const std::string& root, const std::string& path)>;

// The builder keeps its own copies of content and mode, since it runs long after the table was
// filled.
FileBuilder fileOf(std::string content, unsigned mode = 0600) {
    return [content, mode](const std::string&, const std::string& path) { writeTestFile(path, content, mode); };
}

TEST(InstallationFilesTests, readEnforcesTheFileRules) {
    const struct {
        const char* name;
        FileBuilder build;
        // The limit is inclusive: with 5, five bytes pass and six give fileBudget. With 0 an empty
        // file still passes.
        std::int64_t maximum;
        // When true, 0644 is already too open. When false, others may read the file, but a write
        // bit for group (0664) or for others (0602) is still refused.
        bool privateOnly;
        std::string expected;
    } cases[] = {
        {"exactly the maximum", fileOf("12345"), 5, true, ok},
        {"one byte more", fileOf("123456"), 5, true, fileBudget},
        {"empty", fileOf(""), 0, true, ok},
        {"0644 private only", fileOf("x", 0644), 5, true, unsafePath},
        {"0644 bundle file", fileOf("x", 0644), 5, false, ok},
        {"0664 private only", fileOf("x", 0664), 5, true, unsafePath},
        {"0664 bundle file", fileOf("x", 0664), 5, false, unsafePath},
        {"0602 bundle file", fileOf("x", 0602), 5, false, unsafePath},
        {"missing", [](auto&, auto&) {}, 5, false, unsafePath},
        {"symbolic link",
         [](const std::string& root, const std::string& path) {
             // The target would pass every check by itself, so the refusal comes from the link
             // alone.
             writeTestFile(root + "/target", "x");
             fs::create_symlink(root + "/target", path);
         },
         5, false, unsafePath},
        {"two hard links",
         [](const std::string& root, const std::string& path) {
             // A second name lets the content be changed through another path, so a link count of
             // two is refused even though mode and size are fine.
             writeTestFile(path, "x");
             fs::create_hard_link(path, root + "/second");
         },
         5, false, unsafePath},
        {"directory", [](auto&, const std::string& path) { fs::create_directory(path); }, 5, false, unsafePath},
        {"fifo", [](auto&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 5, false,
         unsafePath},
    };
    for (const auto& entry : cases) {
        ScratchDirectory scratch;
        const std::string path = scratch.path() / "input";
        entry.build(scratch.path(), path);
        Bytes bytes;
        // The fifo case also guards against hanging: an ordinary open for reading waits until a
        // writer appears, and here none does.
        EXPECT_EQ(outcomeOf([&] { bytes = read(path, entry.maximum, entry.privateOnly); }), entry.expected)
            << entry.name;
        // The streamed form judges the file exactly as the whole read does.
        FileIdentity identity;
        EXPECT_EQ(outcomeOf([&] { identity = fileIdentity(path, entry.maximum, entry.privateOnly); }), entry.expected)
            << entry.name;
        if (entry.expected == ok) {
            EXPECT_EQ(bytes, bytesOf(testing::readTestFile(path))) << entry.name;
            // The digest of the bytes from the whole read is the reference, which ties the
            // streamed hash and byte count to the same content.
            EXPECT_EQ(identity, (FileIdentity{.sha256 = digest(bytes), .bytes = static_cast<std::int64_t>(bytes.size())}))
                << entry.name;
        }
    }
}

TEST(InstallationFilesTests, readRefusesAForeignOwner) {
    // Giving a file to another user takes privileges, so an ordinary run skips this test.
    if (!testing::canChangeOwners()) GTEST_SKIP() << "needs root to give a file another owner";
    ScratchDirectory scratch;
    const std::string path = scratch.path() / "foreign";
    writeTestFile(path, "x");
    // A group of -1 leaves the group as it is, so only the owner differs. Root can open the file
    // regardless, so the refusal must come from an explicit owner check.
    ASSERT_EQ(::chown(path.c_str(), testing::foreignUser, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(outcomeOf([&] { read(path, 5, false); }), unsafePath);
}

// Changes the file between the inspection and the open, the moment an attacker or a careless
// copy would.
TEST(InstallationFilesTests, readRefusesAFileChangedAfterItWasInspected) {
    const struct {
        const char* name;
        std::function<void(const std::string& path)> change;
        std::string expected;
    } cases[] = {
        {"swapped", [](const std::string& path) {
             // "other" has five bytes like "12345", so the size gives nothing away and the swap
             // shows only in which file was opened.
             writeTestFile(path + ".new", "other");
             ::rename((path + ".new").c_str(), path.c_str());
         }, changedInput},
        {"grown", [](const std::string& path) {
             // Appending keeps the same inode and grows the file from 5 to 9 bytes. That is far
             // below the maximum of 100, so the outcome is changedInput and not fileBudget.
             std::FILE* file = std::fopen(path.c_str(), "a");
             std::fputs("more", file);
             std::fclose(file);
         }, changedInput},
        {"shrunk", [](const std::string& path) { ::truncate(path.c_str(), 1); }, changedInput},
    };
    for (const auto& entry : cases) {
        ScratchDirectory scratch;
        const std::string path = scratch.path() / "input";
        writeTestFile(path, "12345");
        // The hook runs just before the real open, and returning 0 lets that open go ahead on the
        // changed file.
        testing::ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view seen) {
            if (call == posix::SystemCall::open && seen == path) entry.change(path);
            return 0;
        });
        EXPECT_EQ(outcomeOf([&] { read(path, 100, true); }), entry.expected) << entry.name;
        // The first read left the file altered. Renaming a new copy into place restores the
        // starting state for the streamed form, and the different name keeps the hook, still in
        // force, from firing while the copy is written.
        writeTestFile(path + ".next", "12345");
        ::rename((path + ".next").c_str(), path.c_str());
        EXPECT_EQ(outcomeOf([&] { fileIdentity(path, 100, true); }), entry.expected) << entry.name;
    }
}

TEST(InstallationFilesTests, readReportsAFailedOpenAsUnsafeAndPassesReadErrorsThrough) {
    ScratchDirectory scratch;
    const std::string path = scratch.path() / "input";
    writeTestFile(path, "12345");
    {
        // The inner scope ends this fault before the next one starts. Otherwise the open could
        // fail again and the read would never be reached.
        testing::SystemCallFaultInjector denied(posix::SystemCall::open, EACCES, 0, 1, "/input");
        EXPECT_EQ(outcomeOf([&] { read(path, 100, true); }), unsafePath);
    }
    // Here the file passes inspection and opens, so an I/O error says nothing about its safety and
    // surfaces as the bare errno, 5 for EIO.
    testing::SystemCallFaultInjector broken(posix::SystemCall::read, EIO);
    EXPECT_EQ(outcomeOf([&] { read(path, 100, true); }), "posix(5)");
}

TEST(InstallationFilesTests, digestIsLowerCaseHexOfTheBytes) {
    // Empty input has a digest of its own and is not an error. Both expected values are the
    // well-known SHA-256 results for these inputs.
    EXPECT_EQ(digest(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(InstallationFilesTests, jsonIsCompactSortedAndKeepsSlashes) {
    // Keys go in as z, a and y, b but come out sorted at both levels, so equal values give equal
    // bytes whatever the insertion order. The slashes are not escaped as \/.
    JsonValue value = JsonValue::object();
    value["z"] = "/a/b";
    value["a"] = JsonValue::object({{"y", 1}, {"b", true}});
    EXPECT_EQ(json(value), bytesOf(R"({"a":{"b":true,"y":1},"z":"/a/b"})"));
}

// ---- publication ----

struct PublishCase {
    const char* name;
    std::function<void(const std::string& target)> existing;  // what is at the target before
    // Selects the mode the published file must have: 0700 when true, 0600 when false.
    bool executable;
    std::string expected;
};

TEST(InstallationFilesTests, publishIsWriteOnce) {
    const auto same = [](unsigned mode) {
        return [mode](const std::string& target) { writeTestFile(target, "payload", mode); };
    };
    // Publishing again succeeds only if both bytes and mode already match. A private file with the
    // other of the two modes is changedInput, while 0644 fails the privacy rule first and is
    // unsafePath. "payloaD" has the same seven bytes in length as the payload, so only a
    // comparison of content can tell them apart.
    const PublishCase cases[] = {
        {"nothing there", [](auto&) {}, false, ok},
        {"nothing there, executable", [](auto&) {}, true, ok},
        {"same bytes 0600", same(0600), false, ok},
        {"same bytes 0600 as executable", same(0600), true, changedInput},
        {"same bytes 0700 as executable", same(0700), true, ok},
        {"same bytes 0700 as plain", same(0700), false, changedInput},
        {"same bytes 0644", same(0644), false, unsafePath},
        {"other bytes", [](const std::string& target) { writeTestFile(target, "payloaD"); }, false, changedInput},
        {"longer", [](const std::string& target) { writeTestFile(target, "payload!"); }, false, changedInput},
        {"symbolic link", [](const std::string& target) {
             // Following the link would lead to matching bytes, yet the link itself is refused.
             writeTestFile(target + "-real", "payload");
             fs::create_symlink(target + "-real", target);
         }, false, unsafePath},
        {"dangling link", [](const std::string& target) { fs::create_symlink(target + "-none", target); }, false,
         unsafePath},
        {"directory", [](const std::string& target) { fs::create_directory(target); }, false, unsafePath},
        {"larger than 32 MiB", [](const std::string& target) {
             writeTestFile(target, "");
             // Extending an empty file by truncate makes it one byte longer than comparisonLimit
             // without writing the data.
             ASSERT_EQ(::truncate(target.c_str(), comparisonLimit + 1), 0);
         }, false, fileBudget},
    };
    for (const PublishCase& entry : cases) {
        ScratchDirectory scratch;
        const std::string target = scratch.path() / "target";
        entry.existing(target);
        struct stat before {};
        // lstat looks at the entry itself, so a dangling link counts as existing and must survive
        // as well.
        const bool existed = ::lstat(target.c_str(), &before) == 0;
        EXPECT_EQ(outcomeOf([&] { publish(bytesOf("payload"), target, entry.executable); }), entry.expected)
            << entry.name;
        struct stat after {};
        if (existed) {
            // Whatever was there stays, untouched.
            ASSERT_EQ(::lstat(target.c_str(), &after), 0) << entry.name;
            // A replacement through rename would give the name another inode. The time checked
            // next covers a rewrite in place.
            EXPECT_EQ(after.st_ino, before.st_ino) << entry.name;
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << entry.name;
        } else {
            EXPECT_EQ(testing::readTestFile(target), "payload") << entry.name;
            EXPECT_EQ(modeOf(target), entry.executable ? 0700U : 0600U) << entry.name;
        }
        // Only the prefix is checked, because some cases put files of their own, such as the
        // link's real target, beside the target.
        for (const std::string& name : entriesOf(scratch.path())) {
            EXPECT_FALSE(name.starts_with(".prepare-")) << entry.name << ": " << name;
        }
    }
}

TEST(InstallationFilesTests, publishSetsTheExactModeWhateverTheUmask) {
    ScratchDirectory scratch;
    // This umask also strips the owner's execute bit: 0700 without 0177 leaves 0600. A mode given
    // only at creation would therefore be wrong and has to be set explicitly. The umask belongs to
    // the whole process, so it is put back right after the call.
    const mode_t previous = ::umask(0177);
    publish(bytesOf("#!/bin/sh\n"), scratch.path() / "tool", true);
    ::umask(previous);
    EXPECT_EQ(modeOf(scratch.path() / "tool"), 0700U);
}

// What a failing step of publication leaves behind: the target absent or as it was, never a
// temporary file.
TEST(InstallationFilesTests, publishFailuresLeaveNoTemporary) {
    const auto makeTarget = [](const std::string& target) { writeTestFile(target, "racer"); };
    const struct {
        const char* name;
        posix::SystemCall call;
        // With 0 the real call still runs after the during step. In the racer case the real rename
        // then meets a target that has just appeared and must refuse to replace it.
        int errorNumber;
        // The number of matching calls let through first. The file is synced before its directory,
        // so fsync with skip 1 fails the directory sync, when the target is already in place and
        // stays there.
        int skip;
        std::function<void(const std::string& target)> during;  // run inside the failing call
        std::string expected;
        const char* targetHolds;  // nullptr: absent
    } cases[] = {
        {"temporary not created", posix::SystemCall::open, EACCES, 0, nullptr, writeFailed, nullptr},
        {"write fails", posix::SystemCall::write, EIO, 0, nullptr, "posix(5)", nullptr},
        {"file sync fails", posix::SystemCall::fsync, EIO, 0, nullptr, "posix(5)", nullptr},
        {"rename fails", posix::SystemCall::rename, EXDEV, 0, nullptr, writeFailed, nullptr},
        {"target appears before the rename", posix::SystemCall::rename, 0, 0, makeTarget, writeFailed, "racer"},
        {"flag refused, linked instead", posix::SystemCall::rename, EINVAL, 0, nullptr, ok, "payload"},
        {"flag unknown to the kernel, linked instead", posix::SystemCall::rename, ENOSYS, 0, nullptr, ok, "payload"},
        {"flag refused, target appears before the link", posix::SystemCall::rename, EINVAL, 0, makeTarget,
         writeFailed, "racer"},
        {"flag refused, link fails", posix::SystemCall::link, EPERM, 0, nullptr, writeFailed, nullptr},
        {"directory sync fails", posix::SystemCall::fsync, EIO, 1, nullptr, writeFailed, "payload"},
    };
    for (const auto& entry : cases) {
        ScratchDirectory scratch;
        const std::string target = scratch.path() / "target";
        // A link fallback needs the rename refused first.
        const bool refusedFirst = entry.call == posix::SystemCall::link;
        int seen = 0;
        testing::ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view) {
            // This refusal comes before the counter, so it does not use up the skip meant for the
            // link call.
            if (refusedFirst && call == posix::SystemCall::rename) return EINVAL;
            // Only calls of the chosen kind are counted. With skip 1 the first sees 0 and passes,
            // the second sees 1 and fails, and later ones pass again.
            if (call != entry.call || seen++ != entry.skip) return 0;
            if (entry.during) entry.during(target);
            return entry.errorNumber;
        });
        EXPECT_EQ(outcomeOf([&] { publish(bytesOf("payload"), target, false); }), entry.expected) << entry.name;
        if (entry.targetHolds) {
            EXPECT_EQ(testing::readTestFile(target), entry.targetHolds) << entry.name;
            // The link fallback briefly gives the file two names. A count of one proves the
            // temporary name was removed, and a count of two would make read refuse the published
            // file.
            EXPECT_EQ(fs::hard_link_count(target), 1U) << entry.name;
            EXPECT_EQ(entriesOf(scratch.path()), std::vector<std::string>{"target"}) << entry.name;
        } else {
            EXPECT_TRUE(entriesOf(scratch.path()).empty()) << entry.name;
        }
    }
}

TEST(InstallationFilesTests, moveExclusivelyNeverReplacesAndLinksOnlyRegularFiles) {
    const struct {
        const char* name;
        bool directory;
        bool targetExists;
        // With 0 the real rename runs. EINVAL stands for a refused flag and permits the link
        // fallback, but EIO is a genuine failure and must not lead to it.
        int renameFault;
        std::string expected;
    } cases[] = {
        {"file", false, false, 0, ok},
        {"file onto a file", false, true, 0, writeFailed},
        {"file, flag refused", false, false, EINVAL, ok},
        {"file onto a file, flag refused", false, true, EINVAL, writeFailed},
        {"file, rename fails otherwise", false, false, EIO, writeFailed},
        {"directory", true, false, 0, ok},
        {"directory onto an empty directory", true, true, 0, writeFailed},
        {"directory, flag refused", true, false, EINVAL, writeFailed},
    };
    for (const auto& entry : cases) {
        ScratchDirectory scratch;
        const std::string from = scratch.path() / "from";
        const std::string to = scratch.path() / "to";
        if (entry.directory) {
            fs::create_directory(from);
            writeTestFile(from + "/inside", "x");
            // An ordinary rename may replace an empty directory, so this case shows that the
            // exclusive form is really in use. When the flag is refused a directory has no
            // fallback, since it cannot be hard-linked.
            if (entry.targetExists) fs::create_directory(to);
        } else {
            writeTestFile(from, "new");
            if (entry.targetExists) writeTestFile(to, "old");
        }
        testing::SystemCallFaultInjector fault(posix::SystemCall::rename, entry.renameFault);
        EXPECT_EQ(outcomeOf([&] { moveExclusively(from, to); }), entry.expected) << entry.name;
        if (entry.expected == ok) {
            EXPECT_FALSE(fs::exists(from)) << entry.name;
            EXPECT_TRUE(entry.directory ? fs::exists(to + "/inside") : testing::readTestFile(to) == "new")
                << entry.name;
        } else {
            // A failed move leaves the source under its old name, so nothing is lost and the
            // caller can try again.
            EXPECT_TRUE(fs::exists(from)) << entry.name;
            if (entry.targetExists && !entry.directory) {
                EXPECT_EQ(testing::readTestFile(to), "old") << entry.name;
            }
            if (entry.targetExists && entry.directory) {
                EXPECT_TRUE(fs::is_empty(to)) << entry.name;
            }
        }
    }
}

TEST(InstallationFilesTests, aLinkedFileWhoseOldNameStaysIsAFailure) {
    ScratchDirectory scratch;
    const std::string from = scratch.path() / "from";
    writeTestFile(from, "new");
    // The rename is refused, the link made, and the old name cannot be removed.
    testing::ScopedSystemCallHook hook([](posix::SystemCall call, std::string_view) {
        return call == posix::SystemCall::rename ? EINVAL : call == posix::SystemCall::unlink ? EIO : 0;
    });
    // The content is already reachable under the new name, but success would hide that the file
    // still has two names, a state read refuses.
    EXPECT_EQ(outcomeOf([&] { moveExclusively(from, scratch.path() / "to"); }), writeFailed);
}

// ---- directories ----

TEST(InstallationFilesTests, directoryRequiresAPrivateDirectoryAndCreatesOnlyUnderASafeParent) {
    const struct {
        const char* name;
        std::function<void(const std::string& parent, const std::string& path)> build;
        // Allows making a missing directory, nothing more: an existing one with the wrong mode is
        // refused and not repaired.
        bool create;
        std::string expected;
        bool existsAfter;
    } cases[] = {
        {"missing, created", [](auto&, auto&) {}, true, ok, true},
        {"missing, not created", [](auto&, auto&) {}, false, unsafePath, false},
        {"missing under a 0775 parent",
         [](const std::string& parent, auto&) { fs::permissions(parent, static_cast<fs::perms>(0775)); }, true,
         unsafePath, false},
        {"missing under a 0755 parent",
         [](const std::string& parent, auto&) { fs::permissions(parent, static_cast<fs::perms>(0755)); }, true, ok,
         true},
        {"missing under a missing parent", [](const std::string& parent, auto&) { fs::remove(parent); }, true,
         unsafePath, false},
        {"existing 0700",
         [](auto&, const std::string& path) {
             fs::create_directory(path);
             fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
         },
         false, ok, true},
        {"existing 0755",
         [](auto&, const std::string& path) {
             fs::create_directory(path);
             fs::permissions(path, static_cast<fs::perms>(0755));
         },
         true, unsafePath, true},
        {"a file", [](auto&, const std::string& path) { writeTestFile(path, ""); }, true, unsafePath, true},
        {"a link to a private directory",
         [](const std::string& parent, const std::string& path) {
             fs::create_directory(parent + "/elsewhere");
             fs::create_directory_symlink(parent + "/elsewhere", path);
         },
         true, unsafePath, true},
    };
    for (const auto& entry : cases) {
        ScratchDirectory scratch;
        // The parent is a directory of its own below the scratch root, so a case can loosen or
        // remove it without touching the scratch directory.
        const std::string parent = scratch.path() / "parent";
        fs::create_directory(parent);
        fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
        const std::string path = parent + "/site";
        entry.build(parent, path);
        EXPECT_EQ(outcomeOf([&] { directory(path, entry.create); }), entry.expected) << entry.name;
        // symlink_status does not follow links, so this asks whether the name is taken, be it by a
        // directory, a file or a link.
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), entry.existsAfter) << entry.name;
        if (entry.expected == ok) {
            EXPECT_EQ(modeOf(path), 0700U) << entry.name;
        }
    }
}

TEST(InstallationFilesTests, directoryRefusesForeignOwners) {
    if (!testing::canChangeOwners()) GTEST_SKIP() << "needs root to give a directory another owner";
    ScratchDirectory scratch;
    const std::string parent = scratch.path() / "parent";
    fs::create_directory(parent);
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(parent + "/theirs");
    // The parent still belongs to the current user here, so only the owner of the directory itself
    // can cause the refusal. The parent is given away afterwards for the second check.
    ASSERT_EQ(::chown((parent + "/theirs").c_str(), testing::foreignUser, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(outcomeOf([&] { directory(parent + "/theirs", false); }), unsafePath);
    ASSERT_EQ(::chown(parent.c_str(), testing::foreignUser, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(outcomeOf([&] { directory(parent + "/mine", true); }), unsafePath);
    // The parent is judged before anything is made, so a refusal leaves no new directory in it.
    EXPECT_FALSE(fs::exists(parent + "/mine"));
}

TEST(InstallationFilesTests, directoryCreationSyncsTheParentAndReportsFailures) {
    ScratchDirectory scratch;
    {
        testing::SystemCallFaultInjector parentSync(posix::SystemCall::fsync, EIO);
        EXPECT_EQ(outcomeOf([&] { directory(scratch.path() / "a", true); }), writeFailed);
        // One failed sync is enough: the call gives up and does not retry.
        EXPECT_EQ(parentSync.failures(), 1);
        // The new directory is not rolled back when syncing its parent fails, so a caller that
        // sees writeFailed may still find it there.
        EXPECT_TRUE(fs::is_directory(scratch.path() / "a"));
    }
    testing::SystemCallFaultInjector mkdirFails(posix::SystemCall::mkdir, ENOSPC);
    // A directory that cannot be made is reported as unsafePath even when the disk is full.
    // writeFailed is kept for the sync that follows creation.
    EXPECT_EQ(outcomeOf([&] { directory(scratch.path() / "b", true); }), unsafePath);
}

TEST(InstallationFilesTests, flushReportsWriteFailed) {
    ScratchDirectory scratch;
    EXPECT_EQ(outcomeOf([&] { flush(scratch.path()); }), ok);
    // A path that cannot be opened and a sync that fails give the same outcome, so callers handle
    // one error for both.
    EXPECT_EQ(outcomeOf([&] { flush(scratch.path() / "missing"); }), writeFailed);
    testing::SystemCallFaultInjector syncFails(posix::SystemCall::fsync, EIO);
    EXPECT_EQ(outcomeOf([&] { flush(scratch.path()); }), writeFailed);
}

TEST(InstallationFilesTests, leftoverTemporariesOfOurOwnPatternsAreRemovedAndNothingElse) {
    ScratchDirectory scratch;
    const std::string uuid = UUID::random().uppercaseString();
    // Each of the first five names misses a pattern narrowly: a lower-case UUID, no UUID at all, a
    // different prefix, three characters where six are needed, and six characters with a hyphen
    // among them. A looser match would delete files that belong to someone else.
    const std::vector<std::string> kept = {".prepare-" + UUID::random().lowercaseString(), ".prepare-x",
                                           ".preparation-" + uuid, ".startup-abc", ".startup-abc-ef",
                                           "config.json", "service-state.json"};
    for (const std::string& name : kept) writeTestFile(scratch.path() / name, "");
    for (const std::string& name : {".prepare-" + uuid, ".write-" + uuid, std::string(".startup-a1B2c3")}) {
        writeTestFile(scratch.path() / name, "");
    }
    removeLeftoverTemporaries(scratch.path());
    std::vector<std::string> expected = kept;
    // entriesOf returns names in sorted order, so the expected list has to be sorted before the
    // two are compared.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(scratch.path()), expected);
}

}  // namespace
}  // namespace sorvanti::installation
