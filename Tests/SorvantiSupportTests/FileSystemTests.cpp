/*
 * Runs the POSIX wrappers against real files in scratch directories and checks results, modes and
 * error numbers. Expected absence or a changed file comes back as an empty result, while other
 * failures throw PosixError, which errnoOf turns into a number to compare. Failures that a real
 * disk seldom gives are forced with SystemCallFaultInjector: it acts from its construction to the
 * end of its scope, so the order of declarations and the braces around it decide which calls fail.
 */
#include "SorvantiSupport/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"

namespace sorvanti::posix {
namespace {

using testing::ScratchDirectory;
using testing::SystemCallFaultInjector;
using testing::readTestFile;
using testing::writeTestFile;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Gives the errno of a PosixError thrown by the action, or 0 when nothing is thrown, so a call
// that wrongly succeeds fails the comparison. Other exception types pass through and fail the
// test.
int errnoOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PosixError& error) {
        return error.errorNumber();
    }
    return 0;
}

TEST(FileSystemTests, lstatDescribesTheEntryItselfAndNothingForAMissingPath) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "file", "hello", 0640);
    ASSERT_EQ(::symlink("file", (scratch / "link").c_str()), 0);

    auto file = lstatPath(scratch / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, FileType::regular);
    EXPECT_EQ(file->permissions(), 0640U);
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(file->linkCount, 1U);
    EXPECT_EQ(file->owner, ::getuid());

    auto link = lstatPath(scratch / "link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, FileType::symbolicLink);
    EXPECT_FALSE(link->isSameFile(*file));

    // Only absence is an empty result. A path below a regular file is an error, and an embedded
    // NUL is refused, since a C string would end there and name "a" instead.
    EXPECT_FALSE(lstatPath(scratch / "missing"));
    EXPECT_EQ(errnoOf([&] { lstatPath(scratch / "file" / "below"); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { lstatPath(std::string("a\0b", 3)); }), EINVAL);
}

TEST(FileSystemTests, openMatchingRefusesAFileSwappedInAfterLstat) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "seen", "original");
    writeTestFile(scratch / "other", "swapped");
    auto seen = lstatPath(scratch / "seen");
    ASSERT_TRUE(seen);

    auto same = openMatching(scratch / "seen", *seen);
    ASSERT_TRUE(same);
    EXPECT_EQ(readBounded(same->get(), 100).bytes, bytesOf("original"));

    renamePath(scratch / "other", scratch / "seen");
    // The name now leads to the other file's inode, so the open yields an empty result although
    // the path exists and is a regular file.
    EXPECT_FALSE(openMatching(scratch / "seen", *seen));

    // A directory or a symbolic link put in its place is refused as well.
    removeFile(scratch / "seen");
    createPrivateDirectory(scratch / "seen");
    EXPECT_FALSE(openMatching(scratch / "seen", *seen));
    ::rmdir((scratch / "seen").c_str());
    ASSERT_EQ(::symlink("other", (scratch / "seen").c_str()), 0);
    // A link makes the open itself fail, so this case throws where the directory gave an empty
    // result.
    EXPECT_EQ(errnoOf([&] { openMatching(scratch / "seen", *seen); }), ELOOP);
}

TEST(FileSystemTests, aFifoIsOpenedWithoutWaitingForAWriter) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "file", "data");
    auto regular = lstatPath(scratch / "file");
    ASSERT_TRUE(regular);
    removeFile(scratch / "file");
    ASSERT_EQ(::mkfifo((scratch / "file").c_str(), 0600), 0);

    // Without O_NONBLOCK this open would block until a writer appeared.
    EXPECT_FALSE(openMatching(scratch / "file", *regular));
    auto fifo = lstatPath(scratch / "file");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->type, FileType::fifo);
    auto opened = openMatching(scratch / "file", *fifo);
    ASSERT_TRUE(opened);
    // A non-blocking read from a pipe without a writer returns end of file at once, hence no
    // bytes.
    EXPECT_TRUE(readBounded(opened->get(), 10).bytes.empty());
}

TEST(FileSystemTests, boundedReadsNeverTakeMoreThanOneByteBeyondTheMaximum) {
    // Sizes and limits meet at the boundary: equal is accepted, one more is exceeded. The chunk of
    // 2 makes a five-byte read take several rounds.
    struct Case {
        std::size_t size;
        std::int64_t maximum;
        std::size_t chunk;
        bool exceeded;
    };
    const Case cases[] = {
        {0, 0, 262144, false},     {5, 5, 262144, false}, {6, 5, 262144, true}, {5, 5, 2, false},
        {6, 5, 2, true},           {1, 0, 262144, true},  {1'000'000, 10, 262144, true},
        {1'000'000, 1'000'000, 262144, false},
    };
    ScratchDirectory scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, maximum " + std::to_string(c.maximum) + ", chunk " +
                     std::to_string(c.chunk));
        std::string content(c.size, 'x');
        // A repeating alphabet, so that chunks dropped or joined in the wrong order show up in the
        // comparison.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
        writeTestFile(scratch / "file", content);
        FileDescriptor file = openPath(scratch / "file", O_RDONLY);
        BoundedRead read = readBounded(file.get(), c.maximum, c.chunk);
        EXPECT_EQ(read.exceeded, c.exceeded);
        if (c.exceeded) {
            // The one extra byte proves there was more: a million bytes against a maximum of 10
            // leave 11 in the result.
            EXPECT_EQ(read.bytes.size(), static_cast<std::size_t>(c.maximum) + 1);
        } else {
            EXPECT_EQ(read.bytes, bytesOf(content));
        }
        removeFile(scratch / "file");
    }
    // Even with no open file, a negative maximum is reported as an argument error and not as a
    // PosixError.
    FileDescriptor empty;
    EXPECT_THROW(readBounded(empty.get(), -1), std::invalid_argument);
}

TEST(FileSystemTests, readErrorsCarryTheirErrno) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "file", "data");
    FileDescriptor file = openPath(scratch / "file", O_RDONLY);
    // Created after the open and before the read, so the setup runs on real calls.
    SystemCallFaultInjector fault(SystemCall::read, EIO);
    try {
        readBounded(file.get(), 10);
        FAIL() << "no error";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.errorNumber(), EIO);
        EXPECT_EQ(error.call(), SystemCall::read);
    }
}

TEST(FileSystemTests, readAtTakesBytesAtAnOffsetWithoutMovingThePosition) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "file", "0123456789");
    FileDescriptor file = openPath(scratch / "file", O_RDONLY);
    EXPECT_EQ(readAt(file.get(), 3, 4), bytesOf("3456"));
    EXPECT_EQ(readAt(file.get(), 8, 5), bytesOf("89"));  // short only at the end
    EXPECT_TRUE(readAt(file.get(), 20, 5).empty());
    // Reading one byte now must give '0': the reads at 3, 8 and 20 left the descriptor's own
    // position at the start.
    std::uint8_t first = 0;
    EXPECT_EQ(readSome(file.get(), &first, 1), 1U);
    EXPECT_EQ(first, '0');
    SystemCallFaultInjector fault(SystemCall::read, EIO);
    EXPECT_EQ(errnoOf([&] { readAt(file.get(), 0, 1); }), EIO);
    FileDescriptor closed;
    EXPECT_EQ(errnoOf([&] { readAt(closed.get(), 0, 1); }), EBADF);
}

TEST(FileSystemTests, privateCreationIsExclusiveWithOwnerOnlyModes) {
    ScratchDirectory scratch;
    {
        FileDescriptor file = createPrivateFile(scratch / "file");
        writeAll(file.get(), bytesOf("one"));
        syncDescriptor(file.get());
    }
    EXPECT_EQ(lstatPath(scratch / "file")->permissions(), 0600U);
    // The refused second creation must not have truncated the file either, which the content check
    // below confirms.
    EXPECT_EQ(errnoOf([&] { createPrivateFile(scratch / "file"); }), EEXIST);
    EXPECT_EQ(readTestFile(scratch / "file"), "one");

    createPrivateDirectory(scratch / "dir");
    EXPECT_EQ(lstatPath(scratch / "dir")->permissions(), 0700U);
    EXPECT_EQ(lstatPath(scratch / "dir")->type, FileType::directory);
    EXPECT_EQ(errnoOf([&] { createPrivateDirectory(scratch / "dir"); }), EEXIST);
    syncDirectory(scratch / "dir");

    // A symbolic link at the name is never followed to create its target.
    ASSERT_EQ(::symlink("target", (scratch / "link").c_str()), 0);
    // Exclusive creation counts the link itself as an existing entry, even though its target is
    // missing.
    EXPECT_EQ(errnoOf([&] { createPrivateFile(scratch / "link"); }), EEXIST);
    EXPECT_FALSE(lstatPath(scratch / "target"));
}

TEST(FileSystemTests, atomicReplaceLeavesTheOldFileAndNoTemporaryWhenAStepFails) {
    // The skip is the number of matching calls let through before one fails; 0 hits the first.
    struct Case {
        const char* name;
        SystemCall call;
        int skip;
    };
    const Case cases[] = {
        {"create", SystemCall::open, 0},
        {"write", SystemCall::write, 0},
        {"file sync", SystemCall::fsync, 0},
        {"rename", SystemCall::rename, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        writeTestFile(scratch / "doc.json", "old");
        try {
            // Leaves scope before the handler runs, so the checks below read and list through real
            // calls.
            SystemCallFaultInjector fault(c.call, EIO, c.skip);
            replaceFileAtomically(scratch / "doc.json", bytesOf("new"));
            FAIL() << "no error";
        } catch (const ReplaceError& error) {
            EXPECT_EQ(error.errorNumber(), EIO);
            EXPECT_EQ(error.call(), c.call);
            EXPECT_FALSE(error.afterRename());
        }
        // Until the rename succeeds the old content stays under the name, and the temporary must
        // be gone as well.
        EXPECT_EQ(readTestFile(scratch / "doc.json"), "old");
        EXPECT_EQ(listDirectory(scratch.path()), std::vector<std::string>{"doc.json"});
    }
}

TEST(FileSystemTests, atomicReplaceReportsADirectorySyncFailureAfterTheRename) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "doc.json", "old");
    {
        // Lets the first fsync, that of the new file, pass and fails the second, that of the
        // directory.
        SystemCallFaultInjector fault(SystemCall::fsync, EIO, 1);
        try {
            replaceFileAtomically(scratch / "doc.json", bytesOf("new"));
            FAIL() << "no error";
        } catch (const ReplaceError& error) {
            // Tells the caller that the call failed although the new content is already in place.
            EXPECT_TRUE(error.afterRename());
            EXPECT_EQ(error.call(), SystemCall::fsync);
        }
    }
    EXPECT_EQ(readTestFile(scratch / "doc.json"), "new");
    replaceFileAtomically(scratch / "doc.json", bytesOf("newer"));
    EXPECT_EQ(readTestFile(scratch / "doc.json"), "newer");
    EXPECT_EQ(lstatPath(scratch / "doc.json")->permissions(), 0600U);
    EXPECT_EQ(listDirectory(scratch.path()), std::vector<std::string>{"doc.json"});
}

TEST(FileSystemTests, exclusiveRenameRefusesAnExistingTargetAndPlainRenameReplacesIt) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "a", "A");
    writeTestFile(scratch / "b", "B");
    EXPECT_EQ(errnoOf([&] { renameExclusive(scratch / "a", scratch / "b"); }), EEXIST);
    EXPECT_EQ(readTestFile(scratch / "a"), "A");
    EXPECT_EQ(readTestFile(scratch / "b"), "B");

    renameExclusive(scratch / "a", scratch / "c");
    EXPECT_FALSE(lstatPath(scratch / "a"));
    EXPECT_EQ(readTestFile(scratch / "c"), "A");

    renamePath(scratch / "c", scratch / "b");
    EXPECT_EQ(readTestFile(scratch / "b"), "A");

    // A file system without support reports its errno; nothing falls back to a plain rename.
    writeTestFile(scratch / "d", "D");
    {
        SystemCallFaultInjector fault(SystemCall::rename, EINVAL);
        EXPECT_EQ(errnoOf([&] { renameExclusive(scratch / "d", scratch / "e"); }), EINVAL);
    }
    EXPECT_TRUE(lstatPath(scratch / "d"));
    EXPECT_FALSE(lstatPath(scratch / "e"));
}

TEST(FileSystemTests, listingShowsHiddenEntriesAndFollowsNoLink) {
    ScratchDirectory scratch;
    createPrivateDirectory(scratch / "dir");
    writeTestFile(scratch / "dir" / ".hidden", "");
    writeTestFile(scratch / "dir" / "b", "");
    createPrivateDirectory(scratch / "dir" / "a");
    // Listings come back sorted and without the entries for the directory itself and its parent.
    EXPECT_EQ(listDirectory(scratch / "dir"), (std::vector<std::string>{".hidden", "a", "b"}));
    EXPECT_TRUE(listDirectory(scratch / "dir" / "a").empty());

    FileDescriptor directory = openPath(scratch / "dir", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(listDirectory(directory.get()).size(), 3U);
    // The second listing must not find the entries used up: reading them moves the position of an
    // open directory, so a listing has to start over.
    EXPECT_EQ(listDirectory(directory.get()).size(), 3U);

    ASSERT_EQ(::symlink("dir", (scratch / "link").c_str()), 0);
    // Linux reports ENOTDIR for O_DIRECTORY | O_NOFOLLOW on a link.
    int linkError = errnoOf([&] { listDirectory(scratch / "link"); });
    EXPECT_TRUE(linkError == ENOTDIR || linkError == ELOOP) << linkError;
    EXPECT_EQ(errnoOf([&] { listDirectory(scratch / "missing"); }), ENOENT);
}

TEST(FileSystemTests, freeSpaceAndInjectedFaults) {
    ScratchDirectory scratch;
    EXPECT_GT(freeSpace(scratch.path()), 0U);
    // Skips none and, with -1, keeps failing, so both calls below are hit and counted.
    SystemCallFaultInjector fault(SystemCall::statvfs, EACCES, 0, -1);
    EXPECT_EQ(errnoOf([&] { freeSpace(scratch.path()); }), EACCES);
    EXPECT_EQ(errnoOf([&] { freeSpace(scratch.path()); }), EACCES);
    EXPECT_EQ(fault.failures(), 2);
}

TEST(FileSystemTests, faultsCanBeLimitedToOnePath) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "kept", "k");
    writeTestFile(scratch / "failing", "f");
    // The last argument limits the fault by a piece of the path, here the file name.
    SystemCallFaultInjector fault(SystemCall::lstat, EIO, 0, -1, "failing");
    EXPECT_TRUE(lstatPath(scratch / "kept"));
    EXPECT_EQ(errnoOf([&] { lstatPath(scratch / "failing"); }), EIO);
}

// Device users are not root: without CAP_DAC_READ_SEARCH the descriptor is linked through /proc.
// As root the test repeats itself in a child that has become an ordinary user.
TEST(FileSystemTests, anUnnamedFileGetsItsOnlyNameWhenLinked) {
    ScratchDirectory scratch;
    // Returns an empty text on success and a description of the first failed check otherwise, so
    // the same steps can run in the child, whose result travels back as an exit code.
    const auto publish = [](const std::filesystem::path& directory) {
        auto file = openUnnamedFile(directory);
        if (!file) return std::string("no unnamed files here");
        writeAll(file->get(), "bytes", 5);
        // Until it is linked the file has an inode but no directory entry, so the directory must
        // still be empty.
        if (!std::filesystem::is_empty(directory)) return std::string("the file showed before its link");
        linkUnnamedFile(file->get(), directory / "published");
        if (errnoOf([&] { linkUnnamedFile(file->get(), directory / "published"); }) != EEXIST) {
            return std::string("an existing name was not refused");
        }
        struct stat record {};
        ::lstat((directory / "published").c_str(), &record);
        // An unnamed file starts with no links, so one link means that "published" is its sole
        // name.
        if (record.st_nlink != 1 || (record.st_mode & 07777) != 0600 || readTestFile(directory / "published") != "bytes") {
            return std::string("the published file is not the one written");
        }
        return std::string();
    };
    EXPECT_EQ(publish(scratch.path()), "");
    if (::getuid() != 0) return;
    // A fresh directory, as the scratch directory already holds the first published file and would
    // fail the emptiness check.
    const auto ordinary = scratch / "ordinary";
    ASSERT_EQ(::mkdir(ordinary.c_str(), 0700), 0);
    ASSERT_EQ(::chown(scratch.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(ordinary.c_str(), 65534, 65534), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Group first: after setuid the process no longer has the right to change its group. Code
        // 2 marks a failed switch, 1 a failed check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(publish(ordinary).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::chown(scratch.path().c_str(), 0, 0);
}

TEST(FileSystemTests, temporaryFilesAndSecondNames) {
    ScratchDirectory scratch;
    TemporaryFile temporary = createTemporaryFile(scratch / ".prefix-");
    const std::string name = temporary.path.filename().string();
    // Eight characters of prefix and six generated ones.
    EXPECT_EQ(name.size(), 14u);
    EXPECT_EQ(name.rfind(".prefix-", 0), 0u);
    EXPECT_EQ(lstatPath(temporary.path)->permissions(), 0600u);
    linkPath(temporary.path, scratch / "second");
    // A hard link is a second name for one inode, so the count seen through either name is 2.
    EXPECT_EQ(lstatPath(scratch / "second")->linkCount, 2u);
    EXPECT_EQ(errnoOf([&] { linkPath(temporary.path, scratch / "second"); }), EEXIST);
    EXPECT_EQ(errnoOf([&] { createTemporaryFile(scratch / "missing" / "x-"); }), ENOENT);
}

TEST(FileSystemTests, leftoverTemporariesAreTheirWritersNamesAndNothingElseIsRemoved) {
    ScratchDirectory scratch;
    std::vector<std::string> left;
    for (int i = 0; i < 3; ++i) left.push_back(createTemporaryFile(scratch / ".prefix-").path.filename().string());
    // Near misses: five or seven characters after the prefix, a dash or dot among six, no leading
    // dot, another prefix, and the bare prefix.
    const std::vector<std::string> kept = {".prefix-abc12", ".prefix-abc1234", ".prefix-ab-12c", ".prefix-ab.12c",
                                           "prefix-abc123", ".other-abc123", ".prefix-"};
    for (const std::string& name : kept) writeTestFile(scratch / name, "");
    const auto ours = [](std::string_view name) { return isTemporaryName(name, ".prefix-"); };
    for (const std::string& name : left) EXPECT_TRUE(ours(name)) << name;
    for (const std::string& name : kept) EXPECT_FALSE(ours(name)) << name;
    // A temporary's name on something no writer makes: not a leftover, so it stays.
    createPrivateDirectory(scratch / ".prefix-Dir123");
    // Both names pass the filter, so what spares them is their type; the link even points at a
    // file that is due for removal.
    std::filesystem::create_symlink(left.front(), scratch / ".prefix-Lnk123");

    EXPECT_TRUE(removeEntries(scratch.path(), ours));
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".prefix-Dir123", ".prefix-Lnk123"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDirectory(scratch.path()), expected);
    // The directory and the link still match by name but are left alone, so the second pass has
    // nothing to remove and returns false.
    EXPECT_FALSE(removeEntries(scratch.path(), ours));
}

}  // namespace
}  // namespace sorvanti::posix

namespace sorvanti::posix {
namespace {

TEST(FileSystemTests, canonicalPathsAreStandardAndFreeOfLinksUpToTheDeepestExistingAncestor) {
    ScratchDirectory scratch;
    // Resolved first, since the temporary directory may itself lie behind a link and would then
    // fail the cases that expect true.
    const std::string base = std::filesystem::canonical(scratch.path()).string();
    std::filesystem::create_directory(base + "/dir");
    writeTestFile(base + "/dir/file", "x");
    ASSERT_EQ(::symlink("dir", (base + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (base + "/dangling").c_str()), 0);
    // A missing tail is accepted below a real directory but not below a link, a dangling link or a
    // regular file. The last path ends in six bytes with a NUL among them; cut at the NUL it would
    // look like the existing directory "/dir" under the base.
    const std::pair<std::string, bool> cases[] = {
        {"/", true},
        {base, true},
        {base + "/dir/file", true},
        {base + "/dir/new/deeper", true},
        {"", false},
        {"relative/path", false},
        {base + "/", false},
        {base + "//dir", false},
        {base + "/./dir", false},
        {base + "/dir/..", false},
        {base + "/link", false},
        {base + "/link/new", false},
        {base + "/dangling/new", false},
        {base + "/dir/file/new", false},
        {base + std::string("/dir\0x", 6), false},
    };
    for (const auto& [path, canonical] : cases) EXPECT_EQ(isCanonicalPath(path), canonical) << path;
    // An ancestor that cannot be examined is not taken on trust.
    SystemCallFaultInjector denied(SystemCall::lstat, EACCES, 0, -1, "/dir");
    // The same shape as the accepted "/dir/new/deeper", so only the denied lstat makes the answer
    // false.
    EXPECT_FALSE(isCanonicalPath(base + "/dir/new"));
}

}  // namespace
}  // namespace sorvanti::posix
