#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PlayerTestSupport.h"
#include "SorvantiPlayer/PlayerCommandLine.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using Words = std::vector<std::string>;

const std::string usage(playerUsageText);

// The run a command line asks for, as text, or the failure code.
std::string outcome(const Words& words) {
    try {
        const PlayerCommand command = parsePlayerCommand(words);
        if (command.kind == PlayerCommand::Kind::startupLockProtocol) return "lock-protocol";
        if (command.kind == PlayerCommand::Kind::inspectHeadphoneOutput) return "inspect-headphone-output";
        const PlayerRunRequest& run = *command.run;
        std::string text = std::string(modeWord(run.mode)) + " seconds=" +
                           (run.seconds ? std::to_string(*run.seconds) : std::string("none"));
        if (run.inspect) text += " inspect";
        if (run.collectJournals) text += " collect";
        return text;
    } catch (const PlayerFailure& failure) {
        return failure.code;
    }
}

Words run(const std::string& mode, std::vector<std::string> rest = {}) {
    Words words{"--config", "/site/config.json", mode};
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

TEST(PlayerCommandLine, GrammarOfTheProbesAndTheTenModes) {
    struct Case {
        Words words;
        std::string expected;
    };
    const Case cases[] = {
        // Probes: exactly one word each; anything more is a command line like any other.
        {{"--startup-lock-protocol"}, "lock-protocol"},
        {{"--inspect-headphone-output"}, "inspect-headphone-output"},
        {{"--startup-lock-protocol", "--muted"}, usage},
        {{"--inspect-headphone-output", "x"}, usage},
        {{"--startup-lock-protocol", "--config", "/c"}, usage},
        {{}, usage},
        {{"--config", "/c"}, usage},
        {{"--conf", "/c", "--muted"}, usage},
        {{"--config", "/c", "--loud"}, usage},
        {{"--muted", "--config", "/c"}, usage},
        // Classic modes.
        {run("--muted"), "--muted seconds=none"},
        {run("--inspect"), "--inspect seconds=none inspect"},
        {run("--audible-headphones"), "audible_trial_requires_duration"},
        {run("--muted", {"--run-seconds", "1"}), "--muted seconds=1.000000"},
        {run("--muted", {"--run-seconds", "1.5"}), "--muted seconds=1.500000"},
        {run("--muted", {"--run-seconds", "86400"}), "--muted seconds=86400.000000"},
        {run("--muted", {"--run-seconds", "8.64e4"}), "--muted seconds=86400.000000"},
        {run("--audible-headphones", {"--run-seconds", "60"}), "--audible-headphones seconds=60.000000"},
        {run("--inspect", {"--run-seconds", "10"}), "invalid_arguments"},
        {run("--muted", {"--run-seconds"}), "invalid_arguments"},
        {run("--muted", {"--seconds", "10"}), "invalid_arguments"},
        {run("--muted", {"--run-seconds", "10", "--without-journal-collection"}), "invalid_arguments"},
        {run("--audible-headphones", {"--run-seconds"}), "invalid_arguments"},
        // Compact modes.
        {run("--compact-inspect"), "--compact-inspect seconds=none"},
        {run("--compact-inspect", {"--run-seconds", "10"}), "compact_mode_requires_finite_duration"},
        {run("--compact-inspect", {"--run-seconds"}), "compact_mode_requires_finite_duration"},
        {run("--compact-muted"), "compact_mode_requires_finite_duration"},
        {run("--compact-muted", {"--run-seconds", "86400"}), "--compact-muted seconds=86400.000000"},
        {run("--compact-muted", {"--duration", "60"}), "compact_mode_requires_finite_duration"},
        {run("--compact-audible-headphones", {"--run-seconds", "300"}),
         "--compact-audible-headphones seconds=300.000000"},
        {run("--compact-audible-headphones", {"--run-seconds", "301"}), "compact_mode_requires_finite_duration"},
        // Deployment modes.
        {run("--compact-deployment-inspect"), "--compact-deployment-inspect seconds=none inspect collect"},
        {run("--compact-deployment"), "--compact-deployment seconds=none collect"},
        {run("--compact-deployment-service-muted"), "--compact-deployment-service-muted seconds=none collect"},
        {run("--compact-deployment", {"--run-seconds", "5"}), "deployment_arguments"},
        {run("--compact-deployment-service-muted", {"x"}), "deployment_arguments"},
        {run("--compact-deployment-muted", {"--run-seconds", "86400"}),
         "--compact-deployment-muted seconds=86400.000000 collect"},
        {run("--compact-deployment-muted", {"--run-seconds", "901"}),
         "--compact-deployment-muted seconds=901.000000 collect"},
        {run("--compact-deployment-muted", {"--run-seconds", "900", "--without-journal-collection"}),
         "--compact-deployment-muted seconds=900.000000"},
        {run("--compact-deployment-muted", {"--run-seconds", "901", "--without-journal-collection"}),
         "deployment_comparison_duration_limit"},
        {run("--compact-deployment-muted", {"--run-seconds", "0.5", "--without-journal-collection"}),
         "deployment_finite_duration_required"},
        {run("--compact-deployment-muted", {"--run-seconds", "60", "--with-journal-collection"}),
         "deployment_finite_duration_required"},
        {run("--compact-deployment-muted", {"--without-journal-collection", "60", "--run-seconds"}),
         "deployment_finite_duration_required"},
        {run("--compact-deployment-muted"), "deployment_finite_duration_required"},
        {run("--compact-deployment-muted", {"--run-seconds"}), "deployment_finite_duration_required"},
        {run("--compact-deployment-muted", {"--run-seconds", "60", "--without-journal-collection", "x"}),
         "deployment_finite_duration_required"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& word : c.words) joined += word + " ";
        EXPECT_EQ(outcome(c.words), c.expected) << joined;
    }
}

// Every mode with a duration refuses the same texts: the shared plain decimal grammar plus the
// 1...maximum range.
TEST(PlayerCommandLine, DurationsOutsideTheGrammarOrRangeAreRefusedByEveryMode) {
    const std::pair<std::string, std::string> modes[] = {
        {"--muted", "invalid_arguments"},
        {"--audible-headphones", "invalid_arguments"},
        {"--compact-muted", "compact_mode_requires_finite_duration"},
        {"--compact-audible-headphones", "compact_mode_requires_finite_duration"},
        {"--compact-deployment-muted", "deployment_finite_duration_required"},
    };
    for (const auto& [mode, code] : modes) {
        for (const char* bad : {"0.5", "0", "86400.5", "1e9", "nan", "inf", "infinity", "-5", "+5", " 5", "5 ", "0x10",
                                "", "5s", "1,5", "1e400"}) {
            EXPECT_EQ(outcome(run(mode, {"--run-seconds", bad})), code) << mode << " '" << bad << "'";
        }
        EXPECT_NE(outcome(run(mode, {"--run-seconds", "1"})), code) << mode;
    }
}

TEST(PlayerCommandLine, OutputPolicyRulesPerMode) {
    using P = std::optional<PlayerOutputPolicy>;
    const P none;
    const P muted = PlayerOutputPolicy::headphoneJackMuted;
    const P trial = PlayerOutputPolicy::headphoneJackTrial;
    const P jack = PlayerOutputPolicy::headphoneJack;
    struct Case {
        PlayerMode mode;
        P policy;
        bool credential;
        std::string expected;
    };
    const Case cases[] = {
        {PlayerMode::muted, none, false, "ok"},
        {PlayerMode::muted, muted, true, "ok"},
        {PlayerMode::muted, trial, false, "output_policy_mode_mismatch"},
        {PlayerMode::muted, jack, false, "commissioned_policy_requires_deployment_mode"},
        {PlayerMode::audibleHeadphones, trial, false, "ok"},
        {PlayerMode::audibleHeadphones, none, false, "output_policy_mode_mismatch"},
        {PlayerMode::audibleHeadphones, muted, false, "output_policy_mode_mismatch"},
        {PlayerMode::audibleHeadphones, jack, false, "commissioned_policy_requires_deployment_mode"},
        {PlayerMode::inspect, none, true, "ok"},
        {PlayerMode::inspect, jack, false, "ok"},
        {PlayerMode::compactInspect, muted, false, "ok"},
        {PlayerMode::compactInspect, trial, false, "ok"},
        {PlayerMode::compactInspect, muted, true, "compact_requires_offline_headphone_configuration"},
        {PlayerMode::compactInspect, jack, false, "compact_requires_offline_headphone_configuration"},
        {PlayerMode::compactInspect, none, false, "compact_requires_offline_headphone_configuration"},
        {PlayerMode::compactMuted, muted, false, "ok"},
        {PlayerMode::compactMuted, trial, false, "compact_output_policy_mode_mismatch"},
        {PlayerMode::compactMuted, trial, true, "compact_requires_offline_headphone_configuration"},
        {PlayerMode::compactAudibleHeadphones, trial, false, "ok"},
        {PlayerMode::compactAudibleHeadphones, muted, false, "compact_output_policy_mode_mismatch"},
        {PlayerMode::compactAudibleHeadphones, none, false, "compact_requires_offline_headphone_configuration"},
        {PlayerMode::compactDeploymentInspect, muted, true, "ok"},
        {PlayerMode::compactDeploymentInspect, jack, false, "ok"},
        {PlayerMode::compactDeploymentInspect, trial, false, "deployment_output_policy"},
        {PlayerMode::compactDeploymentInspect, none, false, "deployment_output_policy"},
        {PlayerMode::compactDeployment, jack, true, "ok"},
        {PlayerMode::compactDeployment, muted, false, "deployment_audio_policy_required"},
        {PlayerMode::compactDeployment, none, false, "deployment_audio_policy_required"},
        {PlayerMode::compactDeploymentServiceMuted, muted, true, "ok"},
        {PlayerMode::compactDeploymentServiceMuted, jack, false, "deployment_muted_policy_required"},
        {PlayerMode::compactDeploymentMuted, muted, false, "ok"},
        {PlayerMode::compactDeploymentMuted, trial, false, "deployment_muted_policy_required"},
        {PlayerMode::compactDeploymentMuted, none, false, "deployment_muted_policy_required"},
    };
    for (const Case& c : cases) {
        PlayerConfiguration configuration;
        configuration.outputPolicy = c.policy;
        if (c.credential) configuration.credentialPath = "/site/credential.json";
        EXPECT_EQ(codeOf([&] { checkOutputPolicy(c.mode, configuration); }), c.expected)
            << modeWord(c.mode) << " " << (c.policy ? rawValue(*c.policy) : "absent") << " credential " << c.credential;
    }
}

}  // namespace
}  // namespace sorvanti
