/*
 * Tests the launcher at two levels. The LauncherProgram tests start the real executable and
 * compare exit status, standard output and standard error, while the others call parseCommandLine,
 * binaryIdentity and unchanged directly and compare the code they throw. Several inputs break more
 * than one rule, so the expected code also fixes the order of the checks. The BinaryIdentity tests
 * take the stat record returned by binaryIdentity as the reference that unchanged later compares
 * with the file on disk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "ProgramRun.h"
#include "FailureCode.h"
#include "TemporaryDirectory.h"

namespace sorvanti {
namespace {

using testing::TemporaryDirectory;
using testing::notStarted;
using testing::runProgram;

using testing::codeOf;

TEST(LauncherProgram, VersionLine) {
    TemporaryDirectory scratch;
    auto output = runProgram(scratch, {"--version"});
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.out, "sorvanti-native-startup-v1\n");
    EXPECT_EQ(output.err, "");
}

TEST(CommandLine, ParsesModesOptionsAndPlayerArguments) {
    // An option takes the next word as its value even when that looks like an option, so --config
    // gets "--player" here. After "--" parsing stops, and "--worker" is an ordinary player
    // argument, not a second mode.
    CommandLine line = parseCommandLine({"--maintain", "--config", "--player", "--maintenance-plan", "/p", "--",
                                         "--worker", "x"});
    EXPECT_EQ(line.mode, "--maintain");
    EXPECT_EQ(line.options, (std::map<std::string, std::string>{{"--config", "--player"}, {"--maintenance-plan", "/p"}}));
    EXPECT_EQ(line.playerArguments, (std::vector<std::string>{"--worker", "x"}));
    EXPECT_EQ(parseCommandLine({}), CommandLine{});
    // Twenty words is the most allowed. The first "--" is the separator and the other 19 are
    // passed on; 21 words fail in the table below.
    EXPECT_EQ(parseCommandLine(std::vector<std::string>(20, "--")).playerArguments.size(), 19u);

    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    // A mode counts only as the first word, so a later or repeated one gives mode_position.
    // --version takes nothing after it, and the service modes fail with no path or with two.
    const Case cases[] = {
        {std::vector<std::string>(21, "--"), "argument_budget"},
        {{"--config", "/a", "--config", "/b"}, "arguments"},
        {{"--config"}, "arguments"},
        {{"--bogus"}, "arguments"},
        {{"--version", "x"}, "arguments"},
        {{"--service"}, "arguments"},
        {{"--service-inspect", "/a", "/b"}, "arguments"},
        {{"--config", "/a", "--worker"}, "mode_position"},
        {{"--worker", "--worker"}, "mode_position"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { parseCommandLine(c.words); }), c.expected) << c.words.front();
    }
}

TEST(LauncherProgram, FailsBeforeTheLeaseOnBadCommandLines) {
    TemporaryDirectory scratch;
    // "{}" is valid JSON but fails the schema, so configuration_schema appears only in the case
    // that gets as far as the configuration's content.
    std::string config = scratch.write("config.json", "{}");
    ::symlink(scratch.path().c_str(), (scratch / "link").c_str());
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    // A relative path is refused as unsafe_path, while an absolute one leading through a symlink
    // is noncanonical_path. The worker case names the same "{}" file yet reports the lease, so the
    // lease is checked before the configuration's content.
    const Case cases[] = {
        {{}, "configuration_required"},
        {std::vector<std::string>(21, "--"), "argument_budget"},
        {{"--version", "--config", config}, "arguments"},
        {{"--config", "relative.json"}, "unsafe_path"},
        {{"--config", scratch / "link/config.json"}, "noncanonical_path"},
        {{"--config", config, "--", "--muted"}, "configuration_schema"},
        {{"--worker", "--config", config, "--maintenance-plan", config}, "worker_lease_required"},
    };
    for (const Case& c : cases) {
        auto output = runProgram(scratch, c.words);
        EXPECT_EQ(output.exitStatus, 1);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, notStarted(c.expected));
    }
}

TEST(LauncherProgram, WorkerNeedsAnExactLeaseVariable) {
    TemporaryDirectory scratch;
    std::string config = scratch.write("config.json", "{}");
    // The last argument of runProgram is the lease variable's value. Descriptor 2 is too low, and
    // the others are not the exact decimal form of a number.
    for (const char* value : {"2", "03", "+3", "3x", ""}) {
        auto output = runProgram(scratch, {"--worker", "--config", config, "--maintenance-plan", config}, value);
        EXPECT_EQ(output.exitStatus, 1);
        EXPECT_EQ(output.err, notStarted("worker_lease_required")) << value;
    }
    // With the well-formed value "7" the words vary instead: a worker without a maintenance plan,
    // with --player, or with player arguments is refused under the same code.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--worker", "--config", config},
             {"--worker", "--config", config, "--maintenance-plan", config, "--player", "/p"},
             {"--worker", "--config", config, "--maintenance-plan", config, "--", "--muted"}}) {
        auto output = runProgram(scratch, words, "7");
        EXPECT_EQ(output.err, notStarted("worker_lease_required")) << words.size();
    }
}

TEST(LauncherProgram, AFailedServiceActionPrintsAnAttentionLine) {
    TemporaryDirectory scratch;
    // service.json is never written, hence path_unavailable. Unlike a failed start, a failed
    // service action exits with 0 and reports on standard output, so callers have to read the
    // state and not the exit status.
    for (const char* action : {"--service", "--service-inspect", "--service-reset", "--service-stop"}) {
        auto output = runProgram(scratch, {action, scratch / "service.json"});
        EXPECT_EQ(output.exitStatus, 0);
        EXPECT_EQ(output.out, "{\"reason\":\"path_unavailable\",\"state\":\"attention\"}\n");
        EXPECT_EQ(output.err, "");
    }
}

TEST(BinaryIdentity, ProvesTheExecutable) {
    TemporaryDirectory dir;
    std::string content = "#!/bin/sh\nexit 0\n";
    std::string digest = sha(content);
    std::string player = dir.write("player", content, 0700);
    struct stat examined = binaryIdentity(player, digest);
    EXPECT_EQ(examined.st_size, static_cast<off_t>(content.size()));
    // The same digest in capitals: binaryIdentity expects lower-case hex and does not fold case.
    std::string upper = digest;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast
    // through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string path;
        std::string digest;
        std::string expected;
    };
    // "shared" and "plain" have the right content, so their modes decide: access for others is
    // unsafe_path, a missing execute bit is binary_identity. A malformed digest also gives
    // binary_identity; player_digest_mismatch is kept for a well-formed digest of other content.
    const Case cases[] = {
        {dir.write("shared", content, 0755), digest, "unsafe_path"},
        {dir.write("plain", content, 0600), digest, "binary_identity"},
        {dir.write("empty", "", 0700), digest, "binary_identity"},
        {player, upper, "binary_identity"},
        {player, digest.substr(1), "binary_identity"},
        {player, sha("other"), "player_digest_mismatch"},
        {dir / "missing", digest, "unsafe_path"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(codeOf([&] { binaryIdentity(c.path, c.digest); }), c.expected) << c.path;
    }
    // The same call succeeded above, so the failure comes from the flag alone. The flag is shared
    // by the whole process and must be cleared below, or later tests would see a stop request.
    stopRequested.store(1);
    EXPECT_EQ(codeOf([&] { binaryIdentity(player, digest); }), "startup_stop_requested");
    stopRequested.store(0);
}

TEST(BinaryIdentity, UnchangedComparesInodeSizeAndTimes) {
    TemporaryDirectory dir;
    std::string player = dir.write("player", "abc", 0700);
    struct stat examined = binaryIdentity(player, sha("abc"));
    EXPECT_EQ(codeOf([&] { unchanged(examined, player); }), "ok");
    // Sets both file times to 1000 seconds after the epoch. Content, size and inode stay the same,
    // so the times alone reveal the change.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, player.c_str(), times, 0);
    EXPECT_EQ(codeOf([&] { unchanged(examined, player); }), "player_changed_during_maintenance");
    ::chmod(player.c_str(), 0755);
    // The times still differ here, yet unsafe_path is reported: the file's mode is checked before
    // the comparison with the earlier record.
    EXPECT_EQ(codeOf([&] { unchanged(examined, player); }), "unsafe_path");
}

}  // namespace
}  // namespace sorvanti
