/*
 * Exercises the vault file functions on real directories under /tmp: publishing a file once,
 * hashing and copying a stream, keeping verified copies, packing, and the limits on entries, bytes
 * and free space. A refusal is compared by the code string that codeOf yields, with "ok" when
 * nothing was thrown. System call hooks sit between the code and the kernel: a hook returns 0 to
 * let a call pass or an errno value to make it fail, so a test can break one chosen step and then
 * look at what is left in the directory. Each hook must be alive while the function under test
 * runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FailureCode.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "PreparationSupport.h"
#include "SorvantiStartup/VaultFiles.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Zlib.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::namesIn;
using testing::statOf;
using testing::contentOf;
using testing::ScopedSystemCallHook;
using testing::TemporaryDirectory;

// Makes the first open of `directory`, the unnamed-file open of one publication, fail as on a
// file system without O_TMPFILE (later opens, such as the directory sync, pass).
ScopedSystemCallHook withoutUnnamedFiles(const std::string& directory) {
    // The lambda keeps its own copies of the directory and the flag, since the hook outlives this
    // function's reference parameter.
    return ScopedSystemCallHook([directory, refused = false](posix::SystemCall call, std::string_view path) mutable {
        // An unnamed-file open names the directory itself, not a file in it, so comparing the
        // whole path singles it out.
        if (refused || call != posix::SystemCall::open || path != directory) return 0;
        refused = true;
        return EOPNOTSUPP;
    });
}

// The standard fixes the output of mt19937 for a given seed, so the bytes are the same in every
// run, and they hardly compress.
std::string pseudoRandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

TEST(ImmutableData, PublishesOnceAndLeavesAnEqualFileAlone) {
    TemporaryDirectory dir;
    const std::string target = dir / "record.json";
    immutableData("{\"a\":1}", target);
    EXPECT_EQ(contentOf(target), "{\"a\":1}");
    const struct stat published = statOf(target);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear too.
    EXPECT_EQ(published.st_mode & 07777, 0600u);
    EXPECT_EQ(published.st_nlink, 1u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"record.json"});

    // Backdating the file makes a rewrite visible; otherwise one within the same second would
    // leave tv_sec unchanged.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    immutableData("{\"a\":1}", target);
    const struct stat again = statOf(target);
    // The same inode rules out a replacement by rename, and the old time below rules out a write
    // in place.
    EXPECT_EQ(again.st_ino, published.st_ino);
    EXPECT_EQ(again.st_mtim.tv_sec, 1000000000);

    struct Case {
        std::string existing;
        std::string expected;
    };
    // The offered document has 7 bytes. An existing file of 8 bytes exceeds the budget, while one
    // of 7 or 2 bytes is read and found to differ.
    const Case cases[] = {
        {"{\"a\":1}x", "file_budget"},
        {"{\"a\":2}", "immutable_conflict"},
        {"{}", "immutable_conflict"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("existing.json", c.existing);
        EXPECT_EQ(codeOf([&] { immutableData("{\"a\":1}", path); }), c.expected) << c.existing;
        EXPECT_EQ(contentOf(path), c.existing);
    }
    ::chmod(dir.path().c_str(), 0750);
    // Group access to the directory alone causes the refusal, although the target does not exist
    // yet.
    EXPECT_EQ(codeOf([&] { immutableData("x", dir / "new"); }), "unsafe_path");
    ::chmod(dir.path().c_str(), 0700);
}

// A killed publisher must never leave the published file with a second name: every later run
// would refuse it. The file is linked from an unnamed file, so at the moment of the link the
// directory shows nothing else, and no step removes a name afterwards.
TEST(ImmutableData, PublicationNeverShowsASecondName) {
    TemporaryDirectory dir;
    std::vector<std::string> seenAtLink;
    ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view) {
        // The hook runs before the link itself, so this listing shows the directory just before
        // the name is published.
        if (call == posix::SystemCall::link) seenAtLink = namesIn(dir.path());
        return 0;
    });
    immutableData("bytes", dir / "published");
    EXPECT_EQ(seenAtLink, std::vector<std::string>{});
    EXPECT_EQ(statOf(dir / "published").st_nlink, 1u);
}

// When the unnamed open is refused, publication goes through a named temporary that is linked to
// the target and then unlinked.
TEST(ImmutableData, FallsBackToATemporaryNameWithoutUnnamedFiles) {
    TemporaryDirectory dir;
    std::vector<std::string> seenAtLink;
    bool refused = false;
    ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view path) {
        // Only the first open of the directory is refused; the flag lets a later one through, such
        // as that for syncing it.
        if (call == posix::SystemCall::open && path == dir.path() && !refused) {
            refused = true;
            return EOPNOTSUPP;
        }
        if (call == posix::SystemCall::link) seenAtLink = namesIn(dir.path());
        return 0;
    });
    immutableData("bytes", dir / "published");
    // Just before the link the temporary is the only entry, so the target name cannot have
    // appeared with partial content.
    ASSERT_EQ(seenAtLink.size(), 1u);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(seenAtLink.front().rfind(".prepare-", 0), 0u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"published"});
    EXPECT_EQ(contentOf(dir / "published"), "bytes");
    // A count of 1 shows that the temporary name was unlinked after the link had raised it to 2.
    EXPECT_EQ(statOf(dir / "published").st_nlink, 1u);
}

TEST(ImmutableData, AFailedStepLeavesNothingBehind) {
    struct Case {
        const char* name;
        posix::SystemCall call;
        int error;
        // True publishes through an unnamed file; false refuses that open first, which forces the
        // temporary name.
        bool unnamed;
        std::string expected;
    };
    // EACCES on the first open ends in file_create, whereas EOPNOTSUPP leads to the fallback.
    // EEXIST at the link stands for a name that appeared in the meantime, and it is reported as a
    // failed publication.
    const Case cases[] = {
        {"create", posix::SystemCall::open, EACCES, true, "file_create"},
        {"write", posix::SystemCall::write, EIO, true, "file_write"},
        {"sync", posix::SystemCall::fsync, EIO, true, "file_write"},
        {"link", posix::SystemCall::link, EEXIST, true, "immutable_publish"},
        {"temporary write", posix::SystemCall::write, ENOSPC, false, "file_write"},
        {"temporary link", posix::SystemCall::link, EIO, false, "immutable_publish"},
        {"temporary unlink", posix::SystemCall::unlink, EIO, false, "immutable_publish"},
    };
    for (const Case& c : cases) {
        TemporaryDirectory dir;
        int failures = 0;
        // Starting as already refused switches the EOPNOTSUPP branch off for the unnamed cases.
        bool refused = c.unnamed;
        ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view path) {
            if (!refused && call == posix::SystemCall::open && path == dir.path()) {
                refused = true;
                return EOPNOTSUPP;
            }
            // Only the first matching call fails, so cleanup can still use the same call: in
            // "temporary unlink" a further unlink can remove the temporary.
            if (call != c.call || failures > 0) return 0;
            ++failures;
            return c.error;
        });
        EXPECT_EQ(codeOf([&] { immutableData("bytes", dir / "published"); }), c.expected) << c.name;
        // Proves that the step was reached, so the expected code comes from the injected error.
        EXPECT_EQ(failures, 1) << c.name;
        std::vector<std::string> left = namesIn(dir.path());
        // After a failed unlink the name is already published; nothing else may be left.
        if (c.call == posix::SystemCall::unlink) std::erase(left, "published");
        EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
    }
}

TEST(StreamFile, HashesAndCopiesEveryByteOnce) {
    TemporaryDirectory dir;
    const std::string content = pseudoRandomBytes(200000, 1);
    const std::string source = dir.write("source", content);
    const int copy = ::open((dir / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(copy, 3);
    // The descriptor stays the caller's: it is still open after the call and is closed by the
    // test.
    EXPECT_EQ(streamFile(source, copy), Sha256::hex(content));
    ::close(copy);
    EXPECT_EQ(contentOf(dir / "copy"), content);
    EXPECT_EQ(streamFile(source), Sha256::hex(content));
}

TEST(StreamFile, RefusesFilesThatAreUnsafeEmptyOrChanging) {
    TemporaryDirectory dir;
    const std::string source = dir.write("source", pseudoRandomBytes(150000, 2));
    const auto duringRead = [&](std::function<void()> change) {
        // The change happens once, just before the first read goes ahead, however many reads the
        // file takes.
        return ScopedSystemCallHook([change, done = false](posix::SystemCall call, std::string_view) mutable {
            if (call == posix::SystemCall::read && !done) {
                done = true;
                change();
            }
            return 0;
        });
    };
    // Writing to a descriptor opened read-only fails, which gives the "copy refused" case its
    // error.
    const int readOnly = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", [&] { return streamFile(dir.write("empty", "")); }, "database_budget"},
        {"group readable", [&] { return streamFile(dir.write("shared", "x", 0640)); }, "unsafe_path"},
        {"missing", [&] { return streamFile(dir / "missing"); }, "unsafe_path"},
        {"grows while read",
         [&] {
             // The hook must stay in a local variable until streamFile returns. The 4 appended
             // bytes remain in the source for the cases after this one, which do not depend on its
             // content.
             auto hook = duringRead([&] {
                 const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                 EXPECT_EQ(::write(fd, "more", 4), 4);
                 ::close(fd);
             });
             return streamFile(source);
         },
         "file_changed"},
        {"touched while read",
         [&] {
             // Only the times change here and the size stays, which is reported under a different
             // code than growth.
             auto hook = duringRead([&] {
                 const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
                 ::utimensat(AT_FDCWD, source.c_str(), old, 0);
             });
             return streamFile(source);
         },
         "player_changed_during_maintenance"},
        {"copy refused", [&] { return streamFile(source, readOnly); }, "backup_write"},
        {"stop requested",
         [&] {
             testing::ScopedStopRequest stop;
             return streamFile(source);
         },
         "startup_stop_requested"},
        {"deadline reached",
         [&] {
             // The clock stands exactly at the deadline, 100.0, and that already counts as
             // reached. It is declared first so that it outlives the deadline that uses it.
             ManualClock clock(100.0);
             testing::ScopedPreparationDeadline deadline(100.0, clock);
             return streamFile(source);
         },
         "preparation_time_budget"},
    };
    for (const Case& c : cases) EXPECT_EQ(codeOf([&] { c.run(); }), c.expected) << c.name;
    ::close(readOnly);
}

TEST(BackupFile, PublishesAVerifiedCopyOnceAndNeverReplacesOne) {
    TemporaryDirectory sources;
    TemporaryDirectory vault;
    const std::string content = pseudoRandomBytes(100000, 3);
    const std::string source = sources.write("events.sqlite", content);
    const std::string sha = Sha256::hex(content);

    // The digest does not match the source, so the copy is refused and the vault stays empty.
    EXPECT_EQ(codeOf([&] { backupFile(source, vault.path(), std::string(64, '0'), "schema1-"); }), "backup_integrity");
    EXPECT_EQ(namesIn(vault.path()), std::vector<std::string>{});

    const std::string copy = backupFile(source, vault.path(), sha, "schema1-");
    EXPECT_EQ(copy, vault / ("schema1-" + sha + ".sqlite"));
    EXPECT_EQ(contentOf(copy), content);
    EXPECT_EQ(statOf(copy).st_nlink, 1u);
    EXPECT_EQ(namesIn(vault.path()), std::vector<std::string>{"schema1-" + sha + ".sqlite"});
    // An unchanged inode after the second call shows that the existing copy was accepted, not
    // written again.
    const ino_t inode = statOf(copy).st_ino;
    EXPECT_EQ(backupFile(source, vault.path(), sha, "schema1-"), copy);
    EXPECT_EQ(statOf(copy).st_ino, inode);

    // A file that already has the expected name but other bytes is refused and kept, never
    // overwritten.
    const std::string foreign = vault.write("schema2-before-restore-" + sha + ".sqlite", "other bytes");
    EXPECT_EQ(codeOf([&] { backupFile(source, vault.path(), sha, "schema2-before-restore-"); }), "backup_integrity");
    EXPECT_EQ(contentOf(foreign), "other bytes");

    // A fresh vault is needed, because the first one already holds this copy and nothing would be
    // published there.
    TemporaryDirectory fallbackVault;
    auto fallback = withoutUnnamedFiles(fallbackVault.path());
    EXPECT_EQ(contentOf(backupFile(source, fallbackVault.path(), sha, "schema1-")), content);
    EXPECT_EQ(namesIn(fallbackVault.path()), std::vector<std::string>{"schema1-" + sha + ".sqlite"});
}

TEST(GzipPacket, MakesOneBoundedGzipMember) {
    const std::string text = "{\"bodyBase64\":\"e30=\",\"id\":\"A\",\"sequence\":1}\n";
    // Empty input must also give a complete gzip member.
    for (const std::string& input : {text, std::string()}) {
        const std::string packed = gzipPacket(input);
        std::size_t consumed = 0;
        const auto restored = zlib::inflate(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()),
                                            ZlibFormat::gzip, 1 << 20, &consumed);
        EXPECT_EQ(std::string(restored.begin(), restored.end()), input);
        // Nothing may follow the member, neither stray bytes nor a second one.
        EXPECT_EQ(consumed, packed.size());
    }
    // Random bytes barely shrink under deflate, so these stay near 200000 bytes when packed.
    EXPECT_EQ(codeOf([] { gzipPacket(pseudoRandomBytes(200000, 4)); }), "deflate_budget");
}

TEST(VaultBudget, CountsEveryEntryAndItsBytes) {
    TemporaryDirectory vault;
    // Fills the vault exactly to its entry limit. Only f0 has content, so the byte total is 10.
    for (int i = 0; i < vaultEntryBudget; ++i) {
        const std::string path = vault / ("f" + std::to_string(i));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        if (i == 0) {
            ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        }
        ::close(fd);
    }
    const std::uint64_t mebibyte = 1048576;
    struct Case {
        const char* name;
        std::int64_t additional;
        FreeSpaceProvider space;
        std::string expected;
    };
    // With 10 bytes present, adding vaultByteBudget - 10 lands on the limit and passes, while one
    // more byte fails. Free space passes at exactly 257 * 1048576 = 269484032 bytes and fails at
    // 269484031; an absent answer is treated as too little.
    const Case full[] = {
        {"16384 entries", 0, testing::plentyOfSpace, "ok"},
        {"bytes up to the budget", vaultByteBudget - 10, testing::plentyOfSpace, "ok"},
        {"one byte over the budget", vaultByteBudget - 9, testing::plentyOfSpace, "vault_byte_budget"},
        {"257 MiB free", 0, testing::fixedSpace(257 * mebibyte), "ok"},
        {"less than 257 MiB free", 0, testing::fixedSpace(257 * mebibyte - 1), "preparation_free_space"},
        {"no free space answer", 0, [](const std::string&) { return std::optional<std::uint64_t>(); },
         "preparation_free_space"},
    };
    for (const Case& c : full) {
        EXPECT_EQ(codeOf([&] { vaultBudget(vault.path(), c.additional, c.space); }), c.expected) << c.name;
    }

    // A leftover temporary file counts like any other entry.
    vault.write(".prepare-AbC123", "x");
    EXPECT_EQ(codeOf([&] { vaultBudget(vault.path(), 0, testing::plentyOfSpace); }), "vault_file_budget");

    TemporaryDirectory small;
    small.write("a", "x");
    ::mkdir((small / "sub").c_str(), 0700);
    // The entry count is far below the limit here, so the subdirectory alone causes the refusal.
    EXPECT_EQ(codeOf([&] { vaultBudget(small.path(), 0, testing::plentyOfSpace); }), "unsafe_path");
    ::rmdir((small / "sub").c_str());
    ::link((small / "a").c_str(), (small / "b").c_str());
    // The hard link gives both names a link count of 2, which a vault file may not have.
    EXPECT_EQ(codeOf([&] { vaultBudget(small.path(), 0, testing::plentyOfSpace); }), "unsafe_path");
    EXPECT_EQ(codeOf([&] { vaultBudget(small / "missing", 0, testing::plentyOfSpace); }), "vault_list");
}

}  // namespace
}  // namespace sorvanti
