#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "PlayerTestSupport.h"
#include "SorvantiPlayer/PlayerEntry.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::PlayerSite;
using testing::readTestFile;

// What a stand-in runtime was built and run with.
struct RuntimeCall {
    std::string text;
    PlayerConfiguration configuration;
};

class RecordingRuntime : public PlayerRuntime {
public:
    RecordingRuntime(std::string kind, const PlayerRuntimeContext& context, std::shared_ptr<RuntimeCall> call,
                     std::function<void()> during)
        : kind_(std::move(kind)), context_(context), call_(std::move(call)), during_(std::move(during)) {}

    void run(std::optional<double> seconds, bool inspect) override {
        call_->text = kind_ + " seconds=" + (seconds ? std::to_string(static_cast<int>(*seconds)) : "none") +
                      (inspect ? " inspect" : "") + (context_.collectJournals ? " collect" : "") +
                      (context_.signals.requested() ? " stopped" : "");
        call_->configuration = context_.configuration;
        if (during_) during_();
    }

private:
    std::string kind_;
    PlayerRuntimeContext context_;
    std::shared_ptr<RuntimeCall> call_;
    std::function<void()> during_;
};

struct EntryResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string call;  // the runtime's call, "" when none was built
};

class PlayerEntryTest : public ::testing::Test {
protected:
    // Runs the entry in this process with stand-in runtimes for `kinds`; `during` runs inside
    // the runtime's run.
    EntryResult run(const std::vector<std::string>& words,
                    std::vector<PlayerRuntimeKind> kinds = {PlayerRuntimeKind::continuous,
                                                            PlayerRuntimeKind::compactContinuous,
                                                            PlayerRuntimeKind::compactDeployment},
                    std::function<void()> during = {}) {
        auto call = std::make_shared<RuntimeCall>();
        PlayerRuntimeRegistry runtimes;
        const char* names[] = {"continuous", "compactContinuous", "compactDeployment"};
        for (PlayerRuntimeKind kind : kinds) {
            std::string name = names[static_cast<int>(kind)];
            runtimes.add(kind, [=](const PlayerRuntimeContext& context) {
                return std::make_unique<RecordingRuntime>(name, context, call, during);
            });
        }
        std::vector<std::string> argv{"SorvantiPlayer"};
        argv.insert(argv.end(), words.begin(), words.end());
        std::vector<char*> pointers;
        for (std::string& word : argv) pointers.push_back(word.data());
        pointers.push_back(nullptr);

        const fs::path out = site.base / "stdout";
        const fs::path err = site.base / "stderr";
        PlayerEntrySeams seams;
        seams.lockPath = site.lockPath;
        seams.standardOutput = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        seams.standardError = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EntryResult result;
        result.status = runPlayer(static_cast<int>(argv.size()), pointers.data(), runtimes, seams);
        ::close(seams.standardOutput);
        ::close(seams.standardError);
        result.out = readTestFile(out);
        result.err = readTestFile(err);
        result.call = call->text;
        lastConfiguration = call->configuration;
        return result;
    }

    std::vector<std::string> mode(std::vector<std::string> rest) const {
        std::vector<std::string> words{"--config", site.configPath.string()};
        words.insert(words.end(), rest.begin(), rest.end());
        return words;
    }

    PlayerSite site;
    PlayerConfiguration lastConfiguration;
};

TEST_F(PlayerEntryTest, RunsExactlyOneRuntimeWithWhatTheModeAsks) {
    JsonValue document = site.configuration();
    document["outputPolicy"] = "headphoneJackMuted";
    site.writeConfiguration(document);
    struct Case {
        std::vector<std::string> rest;
        std::string call;
    };
    const Case cases[] = {
        {{"--muted"}, "continuous seconds=none"},
        {{"--muted", "--run-seconds", "60"}, "continuous seconds=60"},
        {{"--inspect"}, "continuous seconds=none inspect"},
        {{"--compact-inspect"}, "compactContinuous seconds=none"},
        {{"--compact-muted", "--run-seconds", "120"}, "compactContinuous seconds=120"},
        {{"--compact-deployment-inspect"}, "compactDeployment seconds=none inspect collect"},
        {{"--compact-deployment-service-muted"}, "compactDeployment seconds=none collect"},
        {{"--compact-deployment-muted", "--run-seconds", "900", "--without-journal-collection"},
         "compactDeployment seconds=900"},
    };
    for (const Case& c : cases) {
        const EntryResult result = run(mode(c.rest));
        EXPECT_EQ(result.status, 0) << c.call;
        EXPECT_EQ(result.call, c.call);
        EXPECT_EQ(result.out + result.err, "") << c.call;
        EXPECT_EQ(lastConfiguration, PlayerConfiguration::fromJson(JsonObjectReader(document))) << c.call;
    }
}

// Arguments, then the configuration, then the policy, then the lock, then the runtime: each
// failure is the first check's, and nothing later runs.
TEST_F(PlayerEntryTest, ChecksRunInOrderAndTheFirstFailureIsPrinted) {
    const std::string missing = (site.base / "missing.json").string();
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::vector<std::string> words;
        std::string err;
        bool lockFileCreated;
    };
    const auto write = [&](std::function<void(JsonValue&)> change, unsigned fileMode = 0600) {
        return [=, this] {
            JsonValue document = site.configuration();
            change(document);
            site.writeConfiguration(document);
            fs::permissions(site.configPath, fs::perms(fileMode));
        };
    };
    const auto valid = write([](JsonValue&) {});
    const Case cases[] = {
        {"arguments before a missing configuration", valid, {"--config", missing, "--inspect", "--run-seconds", "10"},
         "invalid_arguments", false},
        {"missing configuration", valid, {"--config", missing, "--inspect"}, "unreadable_configuration", false},
        {"group-readable configuration", write([](JsonValue&) {}, 0640), mode({"--inspect"}), "unsafe_configuration",
         false},
        {"configuration without inbox", write([](JsonValue& d) { d.erase("inbox"); }), mode({"--inspect"}),
         "player_failed", false},
        {"configuration of schema 2", write([](JsonValue& d) { d["schemaVersion"] = 2; }), mode({"--inspect"}),
         "invalid_configuration", false},
        {"root through a link",
         write([&](JsonValue& d) {
             fs::create_directory_symlink(site.base, site.base / "link");
             d["root"] = (site.base / "link/runtime").string();
         }),
         mode({"--inspect"}), "unsafe_path", false},
        {"policy before lock", valid, mode({"--compact-deployment"}), "deployment_audio_policy_required", false},
    };
    for (const Case& c : cases) {
        fs::remove(site.lockPath);
        fs::remove(site.base / "link");
        c.prepare();
        const EntryResult result = run(c.words);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.err, c.err + "\n") << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.call, "") << c.name;
        EXPECT_EQ(fs::exists(site.lockPath), c.lockFileCreated) << c.name;
    }
}

TEST_F(PlayerEntryTest, LockRuntimeAvailabilityAndRuntimeFailures) {
    site.writeConfiguration(site.configuration());
    {
        std::optional<FileLock> held = FileLock::tryAcquire(site.lockPath);
        ASSERT_TRUE(held);
        const EntryResult result = run(mode({"--muted"}));
        EXPECT_EQ(result.err, "player_already_running_or_unsafe_lock\n");
        EXPECT_EQ(result.call, "");
    }
    // A mode whose runtime this build lacks fails on its own code, after the lock was taken.
    EntryResult unavailable = run(mode({"--muted"}), {PlayerRuntimeKind::compactDeployment});
    EXPECT_EQ(unavailable.status, 1);
    EXPECT_EQ(unavailable.err, "runtime_unavailable\n");
    EXPECT_TRUE(fs::exists(site.lockPath));

    EntryResult failed = run(mode({"--muted"}), {PlayerRuntimeKind::continuous},
                             [] { throw PlayerFailure("audio_unavailable"); });
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "audio_unavailable\n");
    EntryResult foreign = run(mode({"--muted"}), {PlayerRuntimeKind::continuous},
                              [] { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "player_failed\n");

    // The runtime runs with the lock held; it is free again once the entry returned.
    bool heldDuringRun = false;
    EXPECT_EQ(run(mode({"--muted"}), {PlayerRuntimeKind::continuous},
                  [&] { heldDuringRun = !FileLock::tryAcquire(site.lockPath).has_value(); })
                  .status,
              0);
    EXPECT_TRUE(heldDuringRun);
    EXPECT_TRUE(FileLock::tryAcquire(site.lockPath).has_value());
}

// A detail is the platform's text; whatever it holds, the failure is printed as one line, and
// what a detail quoted already is not escaped again.
TEST_F(PlayerEntryTest, AFailureWithADetailIsPrintedAsOneLine) {
    site.writeConfiguration(site.configuration());
    const EntryResult result =
        run(mode({"--muted"}), {PlayerRuntimeKind::continuous}, [] {
            throw PlayerFailure("audio_hardware_unavailable",
                                "file \"a\\nb\": two\nlines\x1b[31m\r\x7f\xC2\x85 \xFF");
        });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, R"(audio_hardware_unavailable: file "a\nb": two\nlines\u001b[31m\r\u007f\u0085 )"
                          "\xEF\xBF\xBD\n");
}

TEST_F(PlayerEntryTest, LockProtocolProbeTouchesNothing) {
    ::setenv(startupLockVariable, "not-a-descriptor", 1);
    const EntryResult result = run({"--startup-lock-protocol"});
    EXPECT_STREQ(std::getenv(startupLockVariable), "not-a-descriptor");
    ::unsetenv(startupLockVariable);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "sorvanti-startup-lock-v1\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(site.lockPath));
}

}  // namespace
}  // namespace sorvanti
