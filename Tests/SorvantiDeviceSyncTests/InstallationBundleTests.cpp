// scripts/make-bundle and the service-management script it ships: a bundle made from this
// build's programs, carried to the device as the technician's manual says, prepares a site with
// the bundle's own SorvantiDeviceSync, and the script in the service package drives the
// supervisor's actions there. That one takes this user's real
// leases, so it runs one at a time with every other test that does.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ManualBlocks.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/UserLeaseTurn.h"
#include "InstallationSite.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::entriesOf;
using testing::modeOf;
using testing::ProcessOutput;
using testing::readTestFile;
using testing::writeTestFile;

const std::string checkout = fs::path(SORVANTI_TEST_SOURCE_DIR).parent_path().string();
const std::string makeBundle = checkout + "/scripts/make-bundle";
const std::string serviceScriptSource = checkout + "/Sources/SorvantiStartup/sorvanti-service.sh";
const std::vector<std::string> programs = {"SorvantiStartup", "SorvantiPlayer", "SorvantiDeviceSync",
                                           "SorvantiAssetTool"};

// Every regular file below `directory`, relative to it.
std::vector<std::string> filesBelow(const fs::path& directory) {
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), directory).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

ProcessOutput makeBundleFrom(const fs::path& scratch, const fs::path& build, const fs::path& out) {
    return testing::runProcess(scratch, makeBundle, {"--from-build", build.string(), out.string()});
}

// A build directory of small stand-in programs: what the script does with them does not depend
// on their size.
fs::path standInBuild(const fs::path& at, const std::vector<std::string>& names) {
    fs::create_directory(at);
    for (const std::string& name : names) writeTestFile(at / name, "#!/bin/sh\n# " + name + "\n", 0755);
    return at;
}

struct MakeBundleTest : ::testing::Test {
    testing::ScratchDirectory scratch{"sorvanti-bundle"};
};

// The files of a whole bundle.
const std::vector<std::string> bundleFiles = {"SHA256SUMS.json",       "Scripts/sorvanti-service.sh",
                                              "bin/SorvantiAssetTool", "bin/SorvantiDeviceSync",
                                              "bin/SorvantiPlayer",    "bin/SorvantiStartup",
                                              "bin/backup",            "bin/health-check",
                                              "bin/make-room"};

// make-bundle watched through a shell start-up file: it counts the script's own commands (into
// "count" beside it), kills the script with SIGKILL just before its `killAt`-th (never, for 0),
// and stops it with SIGSTOP just before its first command that starts with `stopAt` (never,
// when empty).
struct WatchedBundle {
    explicit WatchedBundle(const fs::path& scratch) : startup(scratch / "watch.sh"), count(scratch / "count") {
        writeTestFile(startup,
                      "calls=0\n"
                      "trap 'calls=$((calls + 1)); printf %s \"$calls\" > \"$WATCH_COUNT\"\n"
                      "  if [ \"$calls\" -eq \"${WATCH_KILL_AT:-0}\" ]; then kill -KILL $$; fi\n"
                      "  if [ -n \"${WATCH_STOP_AT:-}\" ] && [[ $BASH_COMMAND == \"$WATCH_STOP_AT\"* ]]; then\n"
                      "    WATCH_STOP_AT=; kill -STOP $$\n"
                      "  fi' DEBUG\n");
    }
    testing::ProcessOptions options(std::uint64_t killAt, const std::string& stopAt = {}) const {
        testing::ProcessOptions watched;
        watched.environment["BASH_ENV"] = startup.string();
        watched.environment["WATCH_COUNT"] = count.string();
        watched.environment["WATCH_KILL_AT"] = std::to_string(killAt);
        watched.environment["WATCH_STOP_AT"] = stopAt;
        return watched;
    }
    // The commands of the last run that ended on its own.
    std::uint64_t commands() const { return std::stoull(readTestFile(count)); }

    fs::path startup;
    fs::path count;
};

// The hidden directories of bundles being made in `parent`.
std::vector<std::string> makingIn(const fs::path& parent) {
    std::vector<std::string> found;
    for (const std::string& entry : entriesOf(parent)) {
        if (entry.find(".making-") != std::string::npos) found.push_back(entry);
    }
    return found;
}

std::string waitingLine(const fs::path& parent) {
    return "make-bundle: waiting for another make-bundle in " + parent.string() + "\n";
}

struct InstallationBundleTest : ::testing::Test {
    testing::UserLeaseTurn turn;
    testing::InstallationSite site;

    void SetUp() override { ASSERT_TRUE(turn.leasesFree()) << "another holder keeps this user's leases"; }

    ProcessOutput prepare(const fs::path& bundle) const {
        return testing::runProcess(site.scratch.path(), bundle / "bin/SorvantiDeviceSync",
                                   {"--prepare-installation", site.credentialFile.string(), site.installations,
                                    bundle.string()});
    }
    ProcessOutput service(const std::string& servicePath, const std::string& command) const {
        return testing::runProcess(site.scratch.path(), servicePath + "/sorvanti-service.sh", {command});
    }
    std::string stateAfter(const std::string& servicePath, const std::string& command) const {
        const ProcessOutput output = service(servicePath, command);
        EXPECT_EQ(output.exitStatus, 0) << command << ": " << output.err;
        return JsonObjectReader::parse(output.out).string("state");
    }
};

TEST_F(InstallationBundleTest, aBundleOfThisBuildPreparesASiteWhoseScriptDrivesTheService) {
    const fs::path made = site.scratch / "bundle-1";
    const ProcessOutput making = makeBundleFrom(site.scratch.path(), SORVANTI_PROGRAMS_DIRECTORY, made);
    ASSERT_EQ(making.exitStatus, 0) << making.err;

    // Everything it holds is listed with its digest, readable by others and writable by no one
    // but its owner.
    const std::vector<std::string>& expectedFiles = bundleFiles;
    EXPECT_EQ(filesBelow(made), expectedFiles);
    const std::string manifestText = readTestFile(made / "SHA256SUMS.json");
    const JsonObjectReader manifest = JsonObjectReader::parse(manifestText);
    EXPECT_EQ(manifest.keys(), std::vector<std::string>(expectedFiles.begin() + 1, expectedFiles.end()));
    JsonValue compact = JsonValue::object();
    for (const std::string& key : manifest.keys()) compact[key] = manifest.string(key);
    EXPECT_EQ(manifestText, writeJson(compact)) << "not the compact form with sorted keys";
    for (const std::string& program : programs) {
        EXPECT_EQ(manifest.string("bin/" + program),
                  Sha256::hex(readTestFile(fs::path(SORVANTI_PROGRAMS_DIRECTORY) / program)))
            << program;
    }
    EXPECT_EQ(manifest.string("Scripts/sorvanti-service.sh"), Sha256::hex(readTestFile(serviceScriptSource)));
    // The manual's procedures ride along, listed too: the preparation takes no notice of files it
    // does not use.
    for (const std::string procedure : {"backup", "health-check", "make-room"}) {
        EXPECT_EQ(manifest.string("bin/" + procedure), Sha256::hex(readTestFile(checkout + "/scripts/" + procedure)))
            << procedure;
    }
    for (const std::string& file : expectedFiles) {
        EXPECT_EQ(modeOf(made / file), file == "SHA256SUMS.json" ? 0644U : 0755U) << file;
    }
    for (const char* directory : {"", "bin", "Scripts"}) EXPECT_EQ(modeOf(made / directory), 0755U) << directory;
    for (const std::string& entry : entriesOf(site.scratch.path())) {
        EXPECT_EQ(entry.find(".making-"), std::string::npos) << entry;
    }

    // Carried to the device and unpacked there as the manual says, from a root shell of umask
    // 077: every file and directory is then private to its owner, which is all the preparation
    // and the programs need.
    const fs::path device = site.scratch / "device";
    testing::ManualBlock unpack = testing::manualBlock("operating.md", "bundle", "unpack");
    testing::replaceInBlock(unpack, "/tmp", site.scratch.path().string());
    testing::asDeviceUser(unpack, device);
    unpack.body = "umask 077\n" + unpack.body;
    const ProcessOutput unpacked = testing::runManualBlock(unpack, site.scratch.path(), site.scratch.path());
    ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.err;
    EXPECT_EQ(unpacked.out + unpacked.err, "");
    const fs::path bundle = device / "bundle-1";
    EXPECT_EQ(filesBelow(bundle), expectedFiles);
    for (const std::string& file : expectedFiles) {
        EXPECT_EQ(modeOf(bundle / file), file == "SHA256SUMS.json" ? 0600U : 0700U) << file;
    }
    for (const char* directory : {"", "bin", "Scripts"}) EXPECT_EQ(modeOf(bundle / directory), 0700U) << directory;

    site.assign(true);
    const ProcessOutput prepared = prepare(bundle);
    ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;
    const JsonObjectReader result = JsonObjectReader::parse(prepared.out);
    EXPECT_EQ(result.string("state"), "installationPrepared");
    const std::string servicePath = result.string("servicePath");
    EXPECT_EQ(servicePath, site.siteRoot() + "/service");
    EXPECT_EQ(readTestFile(servicePath + "/sorvanti-service.sh"), readTestFile(serviceScriptSource));
    EXPECT_EQ(modeOf(servicePath + "/sorvanti-service.sh"), 0700U);

    // The supervisor's actions on the prepared plan. A stopped service is reset before the
    // supervisor starts: here the reset is refused, since a player lease is held, and the
    // supervisor then only reports the stopped state.
    EXPECT_EQ(stateAfter(servicePath, "inspect"), "ready");
    EXPECT_EQ(stateAfter(servicePath, "stop"), "stopped");
    {
        const installation::Lease player("player");
        const ProcessOutput run = service(servicePath, "run");
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const std::string refusedReset = "{\"reason\":\"owner_busy\",\"state\":\"attention\"}\n";
        ASSERT_TRUE(run.out.starts_with(refusedReset)) << run.out;
        EXPECT_EQ(JsonObjectReader::parse(run.out.substr(refusedReset.size())).string("state"), "stopped");
    }
    EXPECT_EQ(stateAfter(servicePath, "reset"), "ready");

    const ProcessOutput unit = service(servicePath, "unit");
    EXPECT_EQ(unit.exitStatus, 0) << unit.err;
    const std::string user = ::getpwuid(::getuid())->pw_name;
    for (const std::string& line : std::vector<std::string>{
             "User=" + user, "WorkingDirectory=" + servicePath, "ExecStart=" + servicePath + "/sorvanti-service.sh run",
          "Description=Sorvanti player, site " + fs::path(site.siteRoot()).filename().string(), "KillMode=mixed",
          "Restart=on-failure"}) {
        EXPECT_NE(unit.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit.out;
    }

    // The state the actions left beside the package keeps it verifying.
    const ProcessOutput again = prepare(bundle);
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(JsonObjectReader::parse(again.out).string("state"), "installationAlreadyPrepared");
}

TEST_F(MakeBundleTest, anExistingOutputOrAMissingProgramIsRefusedAndLeavesNothingBehind) {
    const fs::path complete = standInBuild(scratch / "build", programs);
    const fs::path partial = standInBuild(scratch / "partial-build", {"SorvantiStartup", "SorvantiPlayer"});
    struct Case {
        const char* name;
        void (*existing)(const fs::path& out);
        bool completeBuild;
    };
    const Case cases[] = {
        {"an earlier bundle", [](const fs::path& out) {
             fs::create_directories(out / "bin");
             writeTestFile(out / "SHA256SUMS.json", "{}", 0644);
         }, true},
        {"an empty directory", [](const fs::path& out) { fs::create_directory(out); }, true},
        {"a file", [](const fs::path& out) { writeTestFile(out, "not a bundle"); }, true},
        {"a dangling link", [](const fs::path& out) { fs::create_symlink(out.string() + "-nowhere", out); }, true},
        {"nothing, but a program missing", [](const fs::path&) {}, false},
    };
    const auto contentOf = [](const fs::path& out) {
        return fs::is_directory(fs::symlink_status(out)) ? filesBelow(out) : std::vector<std::string>{};
    };
    for (const Case& entry : cases) {
        const testing::ScratchDirectory parent("sorvanti-bundle-out");
        const fs::path out = parent / "bundle";
        entry.existing(out);
        const std::vector<std::string> before = entriesOf(parent.path());
        const std::vector<std::string> contentBefore = contentOf(out);

        const ProcessOutput output = makeBundleFrom(scratch.path(), entry.completeBuild ? complete : partial, out);
        EXPECT_EQ(output.exitStatus, 1) << entry.name;
        EXPECT_TRUE(output.err.starts_with("make-bundle: ")) << entry.name << ": " << output.err;
        EXPECT_EQ(entriesOf(parent.path()), before) << entry.name;
        EXPECT_EQ(contentOf(out), contentBefore) << entry.name;
    }

    // Without an output directory: the usage line.
    const ProcessOutput usage = testing::runProcess(scratch.path(), makeBundle, {});
    EXPECT_EQ(usage.exitStatus, 2);
    EXPECT_EQ(usage.err, "usage: scripts/make-bundle [--from-build BUILD_DIR] OUT\n");
}

// The rename that gives the finished bundle its name fails. Only when OUT appeared meanwhile
// does the run say so, and it leaves that alone; any other failure (an I/O error) it reports in
// mv's own words. Either way nothing of the run is left behind. A stand-in mv comes first on the
// PATH.
TEST_F(MakeBundleTest, aBundleThatCannotBeNamedSaysWhyAndLeavesNothingOfItsOwn) {
    const fs::path build = standInBuild(scratch / "build", programs);
    struct Case {
        const char* name;
        std::string mv;  // the stand-in's body; its last argument is OUT
        std::string why;  // what the run says after "make-bundle: "
        std::vector<std::string> left;  // in OUT's directory afterwards
    };
    const Case cases[] = {
        {"OUT made by another program", "for out; do :; done\nmkdir \"$out\"\nexec /bin/mv \"$@\"\n",
         "OUT appeared while the bundle was made: nothing was written into it", {"bundle"}},
        {"an I/O error", "echo 'mv: cannot move: Input/output error' >&2\nexit 1\n",
         "cannot give the bundle its name OUT: mv: cannot move: Input/output error", {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const testing::ScratchDirectory parent("sorvanti-bundle-out");
        const fs::path out = fs::canonical(parent.path()) / "bundle";
        const fs::path standIns = scratch / "stand-ins";
        fs::remove_all(standIns);
        fs::create_directory(standIns);
        writeTestFile(standIns / "mv", "#!/bin/sh\n" + entry.mv, 0755);
        testing::ProcessOptions options;
        const char* path = std::getenv("PATH");
        options.environment["PATH"] = standIns.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");

        const ProcessOutput output =
            testing::runProcess(scratch.path(), makeBundle, {"--from-build", build.string(), out.string()}, options);
        EXPECT_EQ(output.exitStatus, 1);
        std::string why = entry.why;
        why.replace(why.find("OUT"), 3, out.string());
        EXPECT_EQ(output.err, "make-bundle: " + why + "\n");
        EXPECT_EQ(entriesOf(parent.path()), entry.left);
        if (!entry.left.empty()) {
            EXPECT_EQ(entriesOf(out), std::vector<std::string>{});
        }
    }
}

// make-bundle killed with SIGKILL just before a command of its own picked evenly among those of
// a whole run, into one directory over and over: what it leaves under the bundle's name is a
// whole bundle, and the next run into that directory removes the hidden directory it left, says
// so, and makes its own bundle. What only looks like such a directory stays. SORVANTI_CRASH_TRIALS
// sets the number of kills (default 24); SORVANTI_CRASH_SEED repeats a run.
TEST_F(MakeBundleTest, aKilledRunsHiddenDirectoryIsRemovedByTheNextRunIntoTheSameDirectory) {
    testing::CrashTrials crash(24);
    SCOPED_TRACE(crash.seedTrace());
    const fs::path build = standInBuild(scratch / "build", programs);
    const WatchedBundle watched(scratch.path());
    const fs::path parent = fs::canonical(scratch.path()) / "parent";
    fs::create_directory(parent);
    fs::create_directories(parent / ".notes.making-AbC123" / "drafts");
    writeTestFile(parent / ".sheet.making-Qw3rty", "");
    fs::create_directory(parent / ".making-Zx8Cv7");
    const std::vector<std::string> others = entriesOf(parent);
    const auto run = [&](const std::string& name, std::uint64_t killAt) {
        return testing::runProcess(scratch.path(), makeBundle, {"--from-build", build.string(), (parent / name).string()},
                                   watched.options(killAt));
    };

    ASSERT_EQ(run("whole", 0).exitStatus, 0);
    const std::uint64_t commands = watched.commands();
    fs::remove_all(parent / "whole");

    std::size_t leftovers = 0;
    for (int trial = 0; trial < crash.trials; ++trial) {
        const std::uint64_t killAt = crash.pick(commands);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": killed before command " + std::to_string(killAt) + " of " +
                     std::to_string(commands));
        const std::string killed = "killed-" + std::to_string(trial);
        ASSERT_EQ(run(killed, killAt).signal, SIGKILL);
        if (fs::exists(parent / killed)) {
            EXPECT_EQ(filesBelow(parent / killed), bundleFiles);
        }
        std::string removed;
        for (const std::string& hidden : makingIn(parent)) {
            if (std::find(others.begin(), others.end(), hidden) != others.end()) continue;
            removed += "make-bundle: removed " + (parent / hidden).string() + ", left by an interrupted make-bundle\n";
            ++leftovers;
        }

        const std::string next = "next-" + std::to_string(trial);
        ProcessOutput made = run(next, 0);
        EXPECT_EQ(made.exitStatus, 0) << made.err;
        // The killed run's last commands may hold the directory's lock a moment longer.
        if (made.out.starts_with(waitingLine(parent))) made.out.erase(0, waitingLine(parent).size());
        EXPECT_EQ(made.out, removed + "make-bundle: made " + (parent / next).string() + "\n");
        EXPECT_EQ(filesBelow(parent / next), bundleFiles);
        fs::remove_all(parent / killed);
        fs::remove_all(parent / next);
        EXPECT_EQ(entriesOf(parent), others);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(leftovers, 0u) << "some runs must die while they fill their hidden directory";
}

// A second run into the same directory while the first fills its hidden directory waits for the
// first, says so, and leaves that directory alone: both bundles come out whole.
TEST_F(MakeBundleTest, aSecondRunIntoTheSameDirectoryWaitsAndLeavesTheFirstRunsHiddenDirectoryAlone) {
    const fs::path build = standInBuild(scratch / "build", programs);
    const WatchedBundle watched(scratch.path());
    const fs::path parent = fs::canonical(scratch.path()) / "parent";
    fs::create_directory(parent);
    testing::ProcessRun first(scratch.path(), makeBundle, {"--from-build", build.string(), (parent / "first").string()},
                              watched.options(0, "install"));
    ASSERT_TRUE(testing::waitWhileRunning(first, [&] { return testing::processState(first.pid()) == 'T'; }))
        << first.killAndWait().err;
    const std::vector<std::string> filling = makingIn(parent);
    ASSERT_EQ(filling.size(), 1u);

    const fs::path printed = scratch / "second.out";
    testing::ProcessRun second(scratch.path(), "/bin/sh",
                               {"-c", "exec \"$0\" --from-build \"$1\" \"$2\" > \"$3\"", makeBundle, build.string(),
                                (parent / "second").string(), printed.string()});
    EXPECT_TRUE(testing::waitWhileRunning(second, [&] {
        return fs::exists(printed) && readTestFile(printed).starts_with(waitingLine(parent));
    }));
    EXPECT_EQ(makingIn(parent), filling);

    first.signal(SIGCONT);
    const ProcessOutput firstMade = first.wait();
    EXPECT_EQ(firstMade.exitStatus, 0) << firstMade.err;
    EXPECT_EQ(firstMade.out, "make-bundle: made " + (parent / "first").string() + "\n");
    const ProcessOutput secondMade = second.wait();
    EXPECT_EQ(secondMade.exitStatus, 0) << secondMade.err;
    EXPECT_EQ(readTestFile(printed), waitingLine(parent) + "make-bundle: made " + (parent / "second").string() + "\n");
    EXPECT_EQ(filesBelow(parent / "first"), bundleFiles);
    EXPECT_EQ(filesBelow(parent / "second"), bundleFiles);
    EXPECT_EQ(makingIn(parent), std::vector<std::string>{});
}

TEST_F(MakeBundleTest, theServiceScriptRefusesOutsideAServiceDirectoryAndUnknownCommands) {
    const fs::path bundle = scratch / "bundle";
    ASSERT_EQ(makeBundleFrom(scratch.path(), standInBuild(scratch / "build", programs), bundle).exitStatus, 0);
    const fs::path script = bundle / "Scripts/sorvanti-service.sh";

    // In the bundle it sits beside no service plan.
    const ProcessOutput outside = testing::runProcess(scratch.path(), script, {"inspect"});
    EXPECT_EQ(outside.exitStatus, 1);
    EXPECT_NE(outside.err.find("holds no service plan"), std::string::npos) << outside.err;

    // Beside a plan, a command it does not know, or none, gives its usage line and runs nothing.
    const fs::path directory = scratch / "service";
    fs::create_directory(directory);
    writeTestFile(directory / "sorvanti-service.sh", readTestFile(script), 0700);
    writeTestFile(directory / "SorvantiStartup", "#!/bin/sh\necho ran\n", 0700);
    writeTestFile(directory / "service.json", "{}");
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"start"}, {}, {"inspect", "extra"}}) {
        const ProcessOutput output = testing::runProcess(scratch.path(), directory / "sorvanti-service.sh", arguments);
        EXPECT_EQ(output.exitStatus, 2);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "usage: sorvanti-service.sh run|inspect|reset|stop|unit\n");
    }
}

// A stop that reaches `run` while it still looks at the state, before the supervisor takes its
// place, is kept: the service is marked stopped, as the supervisor would have, and nothing else
// starts. A stand-in SorvantiStartup logs each action it is asked for and sends the stop to the
// script from inside the action named.
TEST_F(MakeBundleTest, aStopBeforeRunBecomesTheSupervisorMarksTheServiceStopped) {
    const fs::path bundle = scratch / "bundle";
    ASSERT_EQ(makeBundleFrom(scratch.path(), standInBuild(scratch / "build", programs), bundle).exitStatus, 0);
    const fs::path directory = scratch / "service";
    fs::create_directory(directory);
    writeTestFile(directory / "sorvanti-service.sh", readTestFile(bundle / "Scripts/sorvanti-service.sh"), 0700);
    writeTestFile(directory / "service.json", "{}");
    // The script is the stand-in's parent, or its command substitution's subshell is.
    writeTestFile(directory / "SorvantiStartup",
                  "#!/bin/sh\n"
                  "echo \"$1\" >> \"$ACTIONS\"\n"
                  "if [ \"$1\" = \"$STOP_DURING\" ]; then\n"
                  "  script=$PPID\n"
                  "  tr '\\0' ' ' < /proc/$script/cmdline | grep -q sorvanti-service.sh ||\n"
                  "    script=$(awk '{ print $4 }' /proc/$script/stat)\n"
                  "  kill -\"$STOP_SIGNAL\" \"$script\"\n"
                  "fi\n"
                  "case $1 in\n"
                  "  --service-inspect) echo \"{\\\"state\\\":\\\"$STATE\\\"}\" ;;\n"
                  "  --service-stop) echo '{\"reason\":\"requestedStop\",\"state\":\"stopped\"}' ;;\n"
                  "  *) echo '{\"state\":\"ready\"}' ;;\n"
                  "esac\n",
                  0700);
    struct Case {
        std::string state;
        std::string stopDuring;  // the action the stop comes in, or none
        std::string signal;
        std::vector<std::string> actions;
    };
    const std::vector<Case> cases = {
        {"ready", "", "TERM", {"--service-inspect", "--service"}},
        {"stopped", "", "TERM", {"--service-inspect", "--service-reset", "--service"}},
        {"ready", "--service-inspect", "TERM", {"--service-inspect", "--service-stop"}},
        {"ready", "--service-inspect", "INT", {"--service-inspect", "--service-stop"}},
        {"stopped", "--service-inspect", "TERM", {"--service-inspect", "--service-stop"}},
        {"stopped", "--service-reset", "TERM", {"--service-inspect", "--service-reset", "--service-stop"}},
    };
    for (const Case& row : cases) {
        const std::string label = row.state + " / " + row.stopDuring + " / " + row.signal;
        const fs::path actions = scratch / "actions";
        fs::remove(actions);
        testing::ProcessOptions options;
        options.environment["ACTIONS"] = actions.string();
        options.environment["STATE"] = row.state;
        options.environment["STOP_DURING"] = row.stopDuring;
        options.environment["STOP_SIGNAL"] = row.signal;
        const ProcessOutput run = testing::runProcess(scratch.path(), directory / "sorvanti-service.sh", {"run"}, options);
        EXPECT_EQ(run.signal, 0) << label;
        EXPECT_EQ(run.exitStatus, 0) << label << "\n" << run.err;
        std::vector<std::string> logged;
        std::istringstream lines(readTestFile(actions));
        for (std::string line; std::getline(lines, line);) logged.push_back(line);
        EXPECT_EQ(logged, row.actions) << label;
        if (!row.stopDuring.empty()) {
            EXPECT_TRUE(run.out.ends_with("{\"reason\":\"requestedStop\",\"state\":\"stopped\"}\n")) << label << run.out;
        }
    }
}

}  // namespace
}  // namespace sorvanti
