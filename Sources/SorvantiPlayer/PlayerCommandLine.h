#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiPlayer/PlayerConfiguration.h"

namespace sorvanti {

// The printed failure when the words do not start with "--config" and a known mode.
inline constexpr std::string_view playerUsageText =
    "usage: SorvantiPlayer --config absolute-config.json --muted [--run-seconds 1...86400] | "
    "--audible-headphones --run-seconds 1...86400 | --inspect; or --inspect-headphone-output";

// The answer of the lock-protocol probe, which the launcher checks byte for byte.
inline constexpr std::string_view startupLockProtocolLine = "sorvanti-startup-lock-v1\n";

// The ten run modes, named after their words ("--compact-deployment-muted").
enum class PlayerMode {
    muted,
    audibleHeadphones,
    inspect,
    compactInspect,
    compactMuted,
    compactAudibleHeadphones,
    compactDeploymentInspect,
    compactDeployment,
    compactDeploymentServiceMuted,
    compactDeploymentMuted,
};

// The three runtimes a mode can run.
enum class PlayerRuntimeKind { continuous, compactContinuous, compactDeployment };

std::string_view modeWord(PlayerMode mode);
PlayerRuntimeKind runtimeKind(PlayerMode mode);

// What one run asks: the configuration to read and how its runtime runs.
struct PlayerRunRequest {
    std::string configurationPath;  // as given; a relative path resolves against the working directory
    PlayerMode mode = PlayerMode::muted;
    std::optional<double> seconds;  // none: unbounded, or no duration for the inspect modes
    bool inspect = false;           // the classic and deployment inspect modes
    bool collectJournals = false;   // deployment runtime: off only with "--without-journal-collection"

    bool operator==(const PlayerRunRequest&) const = default;
};

// One command line: a probe or a run.
struct PlayerCommand {
    enum class Kind { startupLockProtocol, inspectHeadphoneOutput, run };
    Kind kind = Kind::run;
    std::optional<PlayerRunRequest> run;  // present for Kind::run

    bool operator==(const PlayerCommand&) const = default;
};

// Reads the words after the program name. Touches nothing outside. Throws PlayerFailure with
// the usage text, "audible_trial_requires_duration", "invalid_arguments",
// "compact_mode_requires_finite_duration", "deployment_arguments",
// "deployment_finite_duration_required" or "deployment_comparison_duration_limit". A duration
// is a plain decimal number (digits, optional fraction and exponent) from 1 to the mode's
// maximum.
PlayerCommand parsePlayerCommand(const std::vector<std::string>& words);

// Checks the mode against the configuration's output policy (and, for the compact modes, the
// absence of a credential). Throws PlayerFailure "commissioned_policy_requires_deployment_mode",
// "output_policy_mode_mismatch", "compact_requires_offline_headphone_configuration",
// "compact_output_policy_mode_mismatch", "deployment_output_policy",
// "deployment_audio_policy_required" or "deployment_muted_policy_required".
void checkOutputPolicy(PlayerMode mode, const PlayerConfiguration& configuration);

}  // namespace sorvanti
