/*
 * Exercises reading, directory creation and saving of the player's private files against real
 * files in a scratch directory, comparing the error code of each refusal with the one expected.
 * The table-driven tests build one bad path per case and put it through the function under test.
 * Where timing or ordering matters, a hook on the system calls changes a file midway, records the
 * order of calls or makes one fail. Cases that need a foreign owner run only as root.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "PlayerTestSupport.h"
#include "SorvantiPlayer/PlayerPrivateFiles.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::codeOf;
using testing::readTestFile;
using testing::writeTestFile;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The status starts
// zeroed, so a missing path gives 0, which matches none of the modes expected below.
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777U;
}

class PlayerPrivateFilesTest : public ::testing::Test {
protected:
    testing::ScratchDirectory scratch{"sorvanti-player-files"};
    // Must stay declared after scratch, since members are initialised in declaration order. The
    // canonical form keeps a link in the path leading to the scratch directory out of the tests.
    fs::path dir = fs::canonical(scratch.path());
};

TEST_F(PlayerPrivateFilesTest, ReadsOnlySmallPrivateRegularFilesOfTheUser) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string expected;
    };
    // Exactly the largest size accepted: 32768 bytes pass, and the case that appends one more
    // space is refused.
    const std::string full(32768, ' ');
    // A link and a missing path give unreadable_configuration, while files refused for their size,
    // mode or type give unsafe_configuration. The owner's own bits may vary (0700 and 0400 pass),
    // and a second hard link is accepted here.
    const Case cases[] = {
        {"0600 with 32768 bytes", [&](const fs::path& p) { writeTestFile(p, full); }, "ok"},
        {"0700", [](const fs::path& p) { writeTestFile(p, "{}", 0700); }, "ok"},
        {"0400 with a second link",
         [&](const fs::path& p) {
             writeTestFile(p, "{}", 0400);
             fs::create_hard_link(p, dir / "second-link");
         },
         "ok"},
        {"32769 bytes", [&](const fs::path& p) { writeTestFile(p, full + " "); }, "unsafe_configuration"},
        {"empty", [](const fs::path& p) { writeTestFile(p, ""); }, "unsafe_configuration"},
        {"0640", [](const fs::path& p) { writeTestFile(p, "{}", 0640); }, "unsafe_configuration"},
        {"0602", [](const fs::path& p) { writeTestFile(p, "{}", 0602); }, "unsafe_configuration"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "unsafe_configuration"},
        // Opened without blocking: a FIFO without a writer is refused instead of hanging.
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "unsafe_configuration"},
        {"a link to a private file",
         [&](const fs::path& p) {
             writeTestFile(dir / "target.json", "{}");
             fs::create_symlink(dir / "target.json", p);
         },
         "unreadable_configuration"},
        {"missing", [](const fs::path&) {}, "unreadable_configuration"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path path = dir / ("document-" + std::to_string(index++) + ".json");
        // Removing a path that does not exist is no error, so this is harmless in the rounds that
        // made no second link.
        fs::remove(dir / "second-link");
        c.make(path);
        EXPECT_EQ(codeOf([&] { readPrivateBytes(path); }), c.expected) << c.name;
    }
    // Relies on the 32768-byte case staying first in the table, because index 0 names its file.
    // Shows that the bytes come back whole at the limit.
    EXPECT_EQ(readPrivateBytes(dir / "document-0.json"), full);
}

TEST_F(PlayerPrivateFilesTest, FileOfAnotherOwnerIsUnsafe) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    writeTestFile(dir / "foreign.json", "{}");
    // Root can still open a file given to another user, so the refusal comes from the ownership
    // and not from a failed open.
    ASSERT_EQ(::chown((dir / "foreign.json").c_str(), 12345, 12345), 0);
    EXPECT_EQ(codeOf([&] { readPrivateBytes(dir / "foreign.json"); }), "unsafe_configuration");
}

TEST_F(PlayerPrivateFilesTest, FileThatGrowsAfterItWasExaminedIsTooLarge) {
    const fs::path path = dir / "growing.json";
    writeTestFile(path, std::string(32000, ' '));
    bool grown = false;
    // The file has 32000 bytes when examined and gets 1000 more just before the first read, so
    // 33000 bytes exceed the 32768 limit although the size looked acceptable. The flag keeps later
    // reads from appending again.
    testing::ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view) {
        if (call == posix::SystemCall::read && !grown) {
            grown = true;
            const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const std::string more(1000, ' ');
            EXPECT_EQ(::write(descriptor, more.data(), more.size()), 1000);
            ::close(descriptor);
        }
        // Zero lets the intercepted call go ahead as usual.
        return 0;
    });
    EXPECT_EQ(codeOf([&] { readPrivateBytes(path); }), "configuration_too_large");
}

TEST_F(PlayerPrivateFilesTest, DecodingErrorsPassThroughUnchanged) {
    struct Document {
        static Document fromJson(const JsonObjectReader& object) {
            object.string("name");
            return {};
        }
    };
    // Three different failures: a member of the wrong type, a top level that is not an object, and
    // text that ends too early. All are non-empty private files, so they get past the file checks
    // and fail only in decoding.
    writeTestFile(dir / "a.json", "{\"name\": 1}");
    writeTestFile(dir / "b.json", "[1]");
    writeTestFile(dir / "c.json", "{");
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        EXPECT_THROW(readPrivate<Document>(dir / name), JsonError) << name;
    }
}

TEST_F(PlayerPrivateFilesTest, PrivateDirectoryCreatesMissingOnesAndNeverLoosensExistingOnes) {
    privateDirectory(dir / "a/b/c");
    for (const char* created : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / created), 0700u) << created;
    // Repeating the call on a tree that already exists with mode 0700 must succeed.
    privateDirectory(dir / "a/b/c");

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const Case unsafe[] = {
        {"existing 0755",
         [](const fs::path& p) {
             fs::create_directory(p);
             // Set explicitly because the process's mask could have removed bits when the
             // directory was created.
             fs::permissions(p, fs::perms(0755));
         }},
        {"a link to a private directory", [&](const fs::path& p) { fs::create_directory_symlink(dir / "a", p); }},
        {"a dangling link", [&](const fs::path& p) { fs::create_directory_symlink(dir / "nowhere", p); }},
        {"a regular file", [](const fs::path& p) { writeTestFile(p, "x"); }},
    };
    int index = 0;
    for (const Case& c : unsafe) {
        const fs::path path = dir / ("unsafe-" + std::to_string(index++));
        c.make(path);
        EXPECT_EQ(codeOf([&] { privateDirectory(path); }), "unsafe_directory") << c.name;
    }
    // Refusal does not tighten the directory either: its mode stays as it was found.
    EXPECT_EQ(modeOf(dir / "unsafe-0"), 0755u);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    if (::geteuid() == 0) {
        // The two-argument form copies the attributes of the 0700 directory, leaving the owner as
        // the only reason for refusal.
        fs::create_directory(dir / "foreign", dir / "a");
        ASSERT_EQ(::chown((dir / "foreign").c_str(), 12345, 12345), 0);
        EXPECT_EQ(codeOf([&] { privateDirectory(dir / "foreign"); }), "unsafe_directory");
    }
}

TEST_F(PlayerPrivateFilesTest, SaveReplacesTheDocumentWholeAndDurably) {
    // Longer than the new document and readable by others, so leftover bytes or an inherited mode
    // would show up in the checks below.
    writeTestFile(dir / "health.json", std::string(5000, 'x'), 0644);
    JsonValue document = JsonValue::object();
    document["zeta"] = "a/b";
    document["alpha"] = JsonValue::object({{"b", 2}, {"a", 1}});

    // The temporary file is synced before the rename and the directory after it, so a power
    // loss leaves the old or the new document, never an empty one.
    std::vector<std::string> calls;
    {
        testing::ScopedSystemCallHook hook([&](posix::SystemCall call, std::string_view path) {
            if (call == posix::SystemCall::fsync) calls.push_back("fsync");
            if (call == posix::SystemCall::rename) calls.push_back("rename " + fs::path(path).filename().string());
            return 0;
        });
        savePrivate(document, dir / "health.json");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "rename health.json", "fsync"}));
    // Keys come out sorted at both levels although they were inserted in reverse, and the slash is
    // not escaped.
    EXPECT_EQ(readTestFile(dir / "health.json"),
              "{\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"zeta\": \"a/b\"\n}");
    EXPECT_EQ(modeOf(dir / "health.json"), 0600u);
    EXPECT_EQ(fs::hard_link_count(dir / "health.json"), 1u);

    // A failed write leaves the previous document and no temporary file.
    testing::SystemCallFaultInjector full(posix::SystemCall::write, ENOSPC);
    EXPECT_THROW(savePrivate(JsonValue::object({{"other", true}}), dir / "health.json"), posix::PosixError);
    // The first 12 characters are enough to tell the old document from the new one, whose only key
    // is "other".
    EXPECT_EQ(readTestFile(dir / "health.json").substr(0, 12), "{\n  \"alpha\":");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // An exact listing, so a leftover temporary file under whatever name would fail it.
    EXPECT_EQ(names, std::vector<std::string>{"health.json"});
}

}  // namespace
}  // namespace sorvanti
