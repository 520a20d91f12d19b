/*
 * Checks the file primitives on real files in temporary directories: which paths count as private
 * or canonical, how reads are bounded, and how a JSON file is replaced. Failures are compared by
 * code through codeOf, which gives "ok" when the call returns. The atomicJSON tests also look at
 * what is left on disk, both the target's content and stray temporary files. The fault injected
 * for some of them is process-wide state, so it is reset after each call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "SorvantiStartup/PrivateFiles.h"
#include "FailureCode.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::TemporaryDirectory;
using testing::contentOf;

using testing::codeOf;

TEST(PrivateStat, RefusesEverythingButPrivateFilesOfTheUser) {
    TemporaryDirectory dir;
    std::string good = dir.write("good", "x");
    // This file gets a second hard link below. Its mode and owner are fine, so the link count is
    // the only ground for refusing it.
    std::string linked = dir.write("linked", "x");
    ::link(linked.c_str(), (dir / "second").c_str());
    ::symlink(good.c_str(), (dir / "symlink").c_str());
    struct Case {
        std::string path;
        bool directory;
        std::string expected;
    };
    // Modes 0640 and 0604 each add a single read bit, for the group and for others. The symlink
    // points at the good file and is still refused, so the link itself is examined. The last two
    // rows show that the kind of entry must match the directory flag both ways.
    const Case cases[] = {
        {good, false, "ok"},
        {dir.write("group", "x", 0640), false, "unsafe_path"},
        {dir.write("other", "x", 0604), false, "unsafe_path"},
        {linked, false, "unsafe_path"},
        {dir / "symlink", false, "unsafe_path"},
        {dir / "missing", false, "unsafe_path"},
        {dir.path(), true, "ok"},
        {dir.path(), false, "unsafe_path"},
        {good, true, "unsafe_path"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { privateStat(c.path, c.directory); }), c.expected) << c.path;
    }
}

TEST(PrivateStat, RefusesAFileOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "chown needs root";
    TemporaryDirectory dir;
    std::string foreign = dir.write("foreign", "x");
    // Root could open this file whatever its mode, so the refusals below must come from the
    // ownership check.
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_EQ(codeOf([&] { privateStat(foreign, false); }), "unsafe_path");
    EXPECT_EQ(codeOf([&] { readFile(foreign, 10); }), "unsafe_path");
}

TEST(Canonical, AcceptsOnlyResolvedAbsolutePaths) {
    TemporaryDirectory dir;
    dir.write("file", "x");
    ::symlink(dir.path().c_str(), (dir / "link").c_str());
    struct Case {
        std::string path;
        std::string expected;
    };
    // Three outcomes are told apart: a path refused for its form, a path that does not resolve,
    // and one that resolves to a different spelling. The explicit length 8 keeps the NUL byte
    // inside the string; without it the path would end at "/tmp/a".
    const Case cases[] = {
        {dir / "file", "ok"},
        {"relative/file", "unsafe_path"},
        {"", "unsafe_path"},
        {"/" + std::string(4096, 'a'), "unsafe_path"},
        {std::string("/tmp/a\0b", 8), "unsafe_path"},
        {dir / "missing", "path_unavailable"},
        {dir / "link/file", "noncanonical_path"},
        {dir.path() + "/", "noncanonical_path"},
        {dir.path() + "//file", "noncanonical_path"},
        {dir.path() + "/./file", "noncanonical_path"},
    };
    for (const Case& c : cases) {
        // The inner comparison is reached only when canonical returns, and then the result must
        // equal the input exactly.
        EXPECT_EQ(codeOf([&] { EXPECT_EQ(canonical(c.path), c.path); }), c.expected) << c.path;
    }
}

TEST(Exists, DoesNotFollowLinksAndReportsOtherErrors) {
    TemporaryDirectory dir;
    std::string file = dir.write("file", "x");
    ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    // The link's target does not exist, so this holds only if the link itself is looked up.
    EXPECT_TRUE(exists(dir / "dangling"));
    EXPECT_FALSE(exists(dir / "nowhere"));
    // A path below a regular file fails with ENOTDIR, not ENOENT. It is reported as an error and
    // not as a missing file.
    EXPECT_EQ(codeOf([&] { exists(file + "/below"); }), "path_unavailable");
}

TEST(ReadFile, BoundsTheSize) {
    TemporaryDirectory dir;
    // With a limit of 8, sizes 0 and 9 are refused and exactly 8 is accepted.
    EXPECT_EQ(codeOf([&] { readFile(dir.write("empty", ""), 8); }), "file_budget");
    EXPECT_EQ(readFile(dir.write("exact", "12345678"), 8), "12345678");
    EXPECT_EQ(codeOf([&] { readFile(dir.write("over", "123456789"), 8); }), "file_budget");
    // One byte is within the limit, so the refusal comes from mode 0644.
    EXPECT_EQ(codeOf([&] { readFile(dir.write("shared", "1", 0644), 8); }), "unsafe_path");
}

TEST(AtomicJSON, CreatesAPrivateFileWithTheCanonicalText) {
    TemporaryDirectory dir;
    // Keys out of order and a space in the array show that the output is sorted and compact, with
    // the slash left unescaped.
    J value = J::parse("{\"b\":[1, 2],\"a\":\"x/y\"}");
    for (bool durable : {false, true}) {
        std::string target = dir / (durable ? "durable.json" : "plain.json");
        atomicJSON(value, target, durable);
        EXPECT_EQ(contentOf(target), "{\"a\":\"x/y\",\"b\":[1,2]}");
        EXPECT_EQ(codeOf([&] { privateStat(target, false); }), "ok");
        // The second write covers replacing an existing file, where the first one created it.
        atomicJSON(J::object(), target, durable);
        EXPECT_EQ(contentOf(target), "{}");
    }
    // Four writes to two targets must leave just two names, so no temporary file stayed behind.
    EXPECT_EQ(dir.names().size(), 2u);
}

TEST(AtomicJSON, NeverReplacesAnUnsafeTargetNorWritesIntoASharedDirectory) {
    TemporaryDirectory dir;
    std::string shared = dir.write("shared.json", "old", 0644);
    EXPECT_EQ(codeOf([&] { atomicJSON(J::object(), shared, false); }), "unsafe_path");
    EXPECT_EQ(contentOf(shared), "old");
    std::string linked = dir.write("linked.json", "old");
    ::link(linked.c_str(), (dir / "other").c_str());
    EXPECT_EQ(codeOf([&] { atomicJSON(J::object(), linked, false); }), "unsafe_path");
    ::mkdir((dir / "open").c_str(), 0700);
    ::chmod((dir / "open").c_str(), 0755);
    // The directory was given mode 0755 with chmod, which the umask does not reduce. The target
    // does not exist yet, so the directory is what gets refused.
    EXPECT_EQ(codeOf([&] { atomicJSON(J::object(), dir / "open/x.json", false); }), "unsafe_path");
    std::string file = dir.write("file", "x");
    EXPECT_EQ(codeOf([&] { atomicJSON(J::object(), file + "/below/x.json", false); }), "unsafe_path");
    for (const std::string& name : dir.names()) EXPECT_NE(name.rfind(".startup-", 0), 0u) << name;
}

TEST(AtomicJSON, InjectedFailuresLeaveNoTemporaryFile) {
    struct Case {
        PublicationFault fault;
        bool durable;
        std::string expected;
        std::string content;  // of the target afterwards
    };
    // Faults up to the rename leave the old content. The two directory faults come after it, so
    // the call fails although the new content is already in place; a caller cannot take a failure
    // to mean that nothing changed. The last row shows that a write that is not durable never
    // reaches the sync step.
    const Case cases[] = {
        {PublicationFault::create, false, "state_create", "{\"old\":1}"},
        {PublicationFault::write, false, "state_write", "{\"old\":1}"},
        {PublicationFault::sync, true, "state_write", "{\"old\":1}"},
        {PublicationFault::rename, false, "state_publish", "{\"old\":1}"},
        {PublicationFault::directoryOpen, true, "directory_open", "{\"new\":2}"},
        {PublicationFault::directoryFlush, true, "directory_flush", "{\"new\":2}"},
        {PublicationFault::sync, false, "ok", "{\"new\":2}"},
    };
    for (const Case& c : cases) {
        TemporaryDirectory dir;
        std::string target = dir.write("state.json", "{\"old\":1}");
        injectPublicationFault(c.fault);
        std::string code = codeOf([&] { atomicJSON(J::parse("{\"new\":2}"), target, c.durable); });
        // Reset before the checks, so that the fault cannot reach a later case or test.
        injectPublicationFault(PublicationFault::none);
        EXPECT_EQ(code, c.expected) << static_cast<int>(c.fault);
        EXPECT_EQ(contentOf(target), c.content);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"state.json"});
    }
}

TEST(HashName, AcceptsOnlyLowerCaseHex) {
    // 64 characters mixing letters and digits; the checks below try 63 and 65 as well.
    std::string good(64, 'a');
    good[3] = '0';
    good[10] = '9';
    EXPECT_TRUE(hashName(good));
    EXPECT_FALSE(hashName(good.substr(1)));
    EXPECT_FALSE(hashName(good + "0"));
    std::string upper = good;
    upper[0] = 'A';
    EXPECT_FALSE(hashName(upper));
    // 'g' is the first letter past the hex digits, so the range has to end exactly at 'f'.
    upper[0] = 'g';
    EXPECT_FALSE(hashName(upper));
}

}  // namespace
}  // namespace sorvanti
