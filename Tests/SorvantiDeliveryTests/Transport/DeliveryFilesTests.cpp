/*
 * Exercises the file helpers against a real scratch directory: bounded reads, replacing saves,
 * private directories, tree usage, the free-space reserve and flushing. A test builds files, links
 * or pipes with raw system calls, runs a helper, and checks the error case together with what is
 * left on disk. Disk faults come from injectors and a hook that act while they are in scope, so
 * the injected save failures sit in separate blocks. The free-space probe has no such scope and is
 * put back by hand.
 */
#include "SorvantiDelivery/Transport/DeliveryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "TransportTestSupport.h"

namespace sorvanti::delivery {
namespace {

using testing::ScratchDirectory;
using testing::writeTestFile;
namespace fs = std::filesystem;

// lstat reports on the path itself, so a link left in place of a file could not pass with its
// target's mode. The mask drops the file type but keeps setuid, setgid and sticky, so a stray
// special bit also breaks a comparison with 0600.
unsigned modeOf(const fs::path& path) {
    struct stat record {};
    EXPECT_EQ(::lstat(path.c_str(), &record), 0);
    return record.st_mode & 07777;
}

// Looks at direct children and does not descend, so it must be given the directory in which the
// save happened.
bool holdsTemporary(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename().string().starts_with(temporaryPrefix)) return true;
    }
    return false;
}

// Extending an empty file with ftruncate sets its length without writing data, so usage can be
// tested with huge sizes at little disk cost. O_EXCL turns a reused name into a failure. A failed
// ASSERT returns from this helper, not from the calling test.
void makeSparse(const fs::path& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(DeliveryFilesTests, readHonoursTheMaximumAndRefusesWhatIsNotAPlainFile) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "ten", "0123456789");
    writeTestFile(scratch / "empty", "");
    fs::create_symlink(scratch / "ten", scratch / "link");
    // A plain blocking open of a pipe with no writer waits forever, so a read that did not guard
    // against this would hang here.
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);

    // The maximum is inclusive: ten bytes pass with 10 and are refused with 9, not cut short.
    EXPECT_EQ(read(scratch / "ten", 10), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_TRUE(read(scratch / "empty", 0).empty());
    EXPECT_SYNC_ERROR(read(scratch / "ten", 9), invalidInput);
    EXPECT_SYNC_ERROR(read(scratch / "link", 100), invalidInput);
    EXPECT_SYNC_ERROR(read(scratch / "fifo", 100), invalidInput);
    EXPECT_SYNC_ERROR(read(scratch / "missing", 100), invalidInput);
    EXPECT_SYNC_ERROR(read(scratch.path(), 100), invalidInput);
}

TEST(DeliveryFilesTests, infoRefusesMissingPathsAndLinks) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "file", "x", 0640);
    fs::create_symlink(scratch / "file", scratch / "link");
    // A mode of 0640 is reported as it stands; info does not insist on a private file.
    EXPECT_EQ(info(scratch / "file").permissions(), 0640u);
    EXPECT_SYNC_ERROR(info(scratch / "missing"), invalidInput);
    EXPECT_SYNC_ERROR(info(scratch / "link"), invalidInput);
}

TEST(DeliveryFilesTests, saveReplacesWithAPrivateFileAndLeavesNoTemporary) {
    ScratchDirectory scratch;
    writeTestFile(scratch / "document", "old", 0644);
    save(Bytes{'n', 'e', 'w'}, scratch / "document");
    EXPECT_EQ(testing::readTestFile(scratch / "document"), "new");
    // The old 0644 is not carried over to the replacement.
    EXPECT_EQ(modeOf(scratch / "document"), 0600u);

    save(Bytes{}, scratch / "fresh");
    EXPECT_EQ(modeOf(scratch / "fresh"), 0600u);
    EXPECT_FALSE(holdsTemporary(scratch.path()));
}

TEST(DeliveryFilesTests, saveOntoADirectoryOrLinkFailsAndLeavesNoTemporary) {
    ScratchDirectory scratch;
    fs::create_directory(scratch / "occupied");
    writeTestFile(scratch / "target", "kept");
    fs::create_symlink(scratch / "target", scratch / "link");

    EXPECT_SYNC_ERROR(save(Bytes{'x'}, scratch / "occupied"), invalidState);
    // The link is refused, not followed, which is why its target must still read "kept" below.
    EXPECT_SYNC_ERROR(save(Bytes{'x'}, scratch / "link"), invalidInput);
    EXPECT_SYNC_ERROR(save(Bytes{'x'}, scratch / "no-parent" / "file"), invalidState);
    EXPECT_TRUE(fs::is_directory(scratch / "occupied"));
    EXPECT_EQ(testing::readTestFile(scratch / "target"), "kept");
    EXPECT_FALSE(holdsTemporary(scratch.path()));
}

TEST(DeliveryFilesTests, saveFailuresLeaveTheTargetWholeAndNoTemporary) {
    ScratchDirectory scratch;
    const fs::path target = scratch / "document";
    writeTestFile(target, "old");
    {
        testing::SystemCallFaultInjector renameFails(posix::SystemCall::rename, EIO);
        // Faults in rename and in creating the temporary surface as invalidState, while write and
        // the file's own fsync let the PosixError through. Callers have to expect both kinds.
        EXPECT_SYNC_ERROR(save(Bytes{'n', 'e', 'w'}, target), invalidState);
    }
    {
        testing::SystemCallFaultInjector syncFails(posix::SystemCall::fsync, EIO);
        EXPECT_THROW(save(Bytes{'n', 'e', 'w'}, target), posix::PosixError);
    }
    {
        testing::SystemCallFaultInjector writeFails(posix::SystemCall::write, ENOSPC);
        EXPECT_THROW(save(Bytes{'n', 'e', 'w'}, target), posix::PosixError);
    }
    {
        // The prefix ties the fault to opening the temporary.
        testing::SystemCallFaultInjector createFails(posix::SystemCall::open, EACCES, 0, 1, temporaryPrefix);
        EXPECT_SYNC_ERROR(save(Bytes{'n', 'e', 'w'}, target), invalidState);
    }
    EXPECT_EQ(testing::readTestFile(target), "old");
    EXPECT_FALSE(holdsTemporary(scratch.path()));
    {
        // Only the directory sync after the rename fails: the new content is already in place.
        testing::SystemCallFaultInjector directorySyncFails(posix::SystemCall::fsync, EIO, 1);
        // The save reports failure although the target already reads "new", so a failed save does
        // not prove that the old content is still there.
        EXPECT_SYNC_ERROR(save(Bytes{'n', 'e', 'w'}, target), invalidState);
    }
    EXPECT_EQ(testing::readTestFile(target), "new");
    EXPECT_FALSE(holdsTemporary(scratch.path()));
}

TEST(DeliveryFilesTests, readOfAFileThatGrowsAfterItsSizeWasTakenIsIntegrity) {
    ScratchDirectory scratch;
    const fs::path path = scratch / "growing";
    writeTestFile(path, "0123456789");
    testing::ScopedSystemCallHook grow([&](posix::SystemCall call, std::string_view seen) {
        // The extra byte is appended when read opens the path, after the size was taken.
        if (call == posix::SystemCall::open && seen == path.native()) {
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            EXPECT_EQ(::write(fd, "x", 1), 1);
            ::close(fd);
        }
        return 0;
    });
    // Eleven bytes are well under the maximum of 100, so the error comes from the growth and not
    // from the limit.
    EXPECT_SYNC_ERROR(read(path, 100), integrity);
}

TEST(DeliveryFilesTests, directoryCreatesPrivatelyAndNeverRepairs) {
    ScratchDirectory scratch;
    directory(scratch / "made");
    EXPECT_EQ(modeOf(scratch / "made"), 0700u);
    directory(scratch / "made");  // an existing private directory passes

    ASSERT_EQ(::mkdir((scratch / "shared").c_str(), 0700), 0);
    // mkdir filters its mode through the umask, so 0750 is set with chmod to be exact.
    ASSERT_EQ(::chmod((scratch / "shared").c_str(), 0750), 0);
    EXPECT_SYNC_ERROR(directory(scratch / "shared"), invalidInput);
    // The refused directory keeps its mode; nothing is tightened on the caller's behalf.
    EXPECT_EQ(modeOf(scratch / "shared"), 0750u);

    // Missing parents are not created.
    EXPECT_SYNC_ERROR(directory(scratch / "missing" / "child"), invalidInput);
    writeTestFile(scratch / "file", "");
    EXPECT_SYNC_ERROR(directory(scratch / "file"), invalidInput);
    // The link leads to a directory that passed above, so the link itself is the reason for the
    // refusal.
    fs::create_symlink(scratch / "made", scratch / "link");
    EXPECT_SYNC_ERROR(directory(scratch / "link"), invalidInput);
}

TEST(DeliveryFilesTests, directoryOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    ScratchDirectory scratch;
    ASSERT_EQ(::mkdir((scratch / "foreign").c_str(), 0700), 0);
    // The mode stays 0700, which leaves the owner as the one thing wrong.
    ASSERT_EQ(::chown((scratch / "foreign").c_str(), 12345, 12345), 0);
    EXPECT_SYNC_ERROR(directory(scratch / "foreign"), invalidInput);
}

TEST(DeliveryFilesTests, usageCountsEntriesUpToTheLimit) {
    ScratchDirectory scratch;
    const fs::path tree = scratch / "tree";
    fs::create_directory(tree);
    // 49,999 files and one directory holding nothing: 50,000 entries.
    fs::create_directory(tree / "sub");
    for (int index = 0; index < 49'999; ++index) {
        int fd = ::open((tree / std::to_string(index)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The limit is inclusive, the root is not counted, and empty files and directories add no
    // bytes.
    EXPECT_EQ(usage(tree), 0);
    // Entry 50,001 lies one level down, so nested entries count towards the same limit.
    int fd = ::open((tree / "sub" / "one-more").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_SYNC_ERROR(usage(tree), capacity);
}

TEST(DeliveryFilesTests, usageBoundsTheBytesOfSparseFiles) {
    ScratchDirectory scratch;
    const fs::path tree = scratch / "tree";
    fs::create_directories(tree / "nested");
    makeSparse(tree / "a", usageByteLimit / 2);
    makeSparse(tree / "nested" / "b", usageByteLimit / 2);
    // The two halves lie at different depths and add up to exactly the limit, which passes; one
    // more byte does not.
    EXPECT_EQ(usage(tree), usageByteLimit);
    makeSparse(tree / "nested" / "c", 1);
    EXPECT_SYNC_ERROR(usage(tree), capacity);
}

TEST(DeliveryFilesTests, usageRefusesLinksPipesAndMissingTrees) {
    ScratchDirectory scratch;
    fs::create_directories(scratch / "linked" / "inner");
    fs::create_symlink("/tmp", scratch / "linked" / "inner" / "link");
    // A nested link gives invalidInput, whereas a pipe or a missing root gives invalidState.
    EXPECT_SYNC_ERROR(usage(scratch / "linked"), invalidInput);

    fs::create_directory(scratch / "piped");
    ASSERT_EQ(::mkfifo((scratch / "piped" / "fifo").c_str(), 0600), 0);
    EXPECT_SYNC_ERROR(usage(scratch / "piped"), invalidState);

    EXPECT_SYNC_ERROR(usage(scratch / "missing"), invalidState);
}

TEST(DeliveryFilesTests, spaceKeepsTheReserve) {
    ScratchDirectory scratch;
    struct Case {
        std::optional<std::int64_t> free;
        std::int64_t bytes;
        bool succeeds;
    };
    // What remains after the request must be at least the reserve: reserve + 262144 less 262144
    // passes, and one byte less fails. An unknown amount counts as too little. In the last row,
    // adding the reserve to the request would overflow 64 bits, yet the result must still be a
    // refusal.
    const Case cases[] = {
        {spaceReserve, 0, true},
        {spaceReserve - 1, 0, false},
        {spaceReserve + 262144, 262144, true},
        {spaceReserve + 262143, 262144, false},
        {std::nullopt, 0, false},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const Case& c : cases) {
        // The probe captures the loop's case by reference, so it is restored before the round
        // ends.
        auto previous = setFreeSpaceProbe([&](const fs::path&) { return c.free; });
        if (c.succeeds) {
            EXPECT_NO_THROW(space(scratch.path(), c.bytes));
        } else {
            EXPECT_SYNC_ERROR(space(scratch.path(), c.bytes), capacity);
        }
        setFreeSpaceProbe(previous);
    }
}

TEST(DeliveryFilesTests, flushRefusesLinksAndMissingPaths) {
    ScratchDirectory scratch;
    EXPECT_NO_THROW(flush(scratch.path()));
    fs::create_symlink(scratch.path(), scratch / "link");
    // The link's target was flushed without error just above, so the link is what is refused.
    EXPECT_SYNC_ERROR(flush(scratch / "link"), invalidState);
    EXPECT_SYNC_ERROR(flush(scratch / "missing"), invalidState);
}

}  // namespace
}  // namespace sorvanti::delivery
