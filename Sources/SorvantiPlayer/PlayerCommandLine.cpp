/*
 * Turns the argument words into a PlayerCommand and checks the chosen mode against the configured
 * output policy. Two commands are matched as a single word; all others need "--config", a path and
 * a mode word, and the mode's runtime kind picks the parser for what follows. checkOutputPolicy()
 * is separate because it needs the loaded configuration, which parsing only names by path. Each
 * rejection is thrown as a PlayerFailure carrying a fixed code or the usage text.
 */
#include "SorvantiPlayer/PlayerCommandLine.h"

#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/DecimalText.h"
#include "SorvantiSupport/NameTable.h"

namespace sorvanti {
namespace {

using Policy = PlayerOutputPolicy;

// Read in both directions: parsing looks up the mode for a word, and modeWord() the word for a
// mode. The array size is part of the type, so a new mode needs a row here and a larger count.
constexpr names::Table<PlayerMode, 10> modeWords{{
    {PlayerMode::muted, "--muted"},
    {PlayerMode::audibleHeadphones, "--audible-headphones"},
    {PlayerMode::inspect, "--inspect"},
    {PlayerMode::compactInspect, "--compact-inspect"},
    {PlayerMode::compactMuted, "--compact-muted"},
    {PlayerMode::compactAudibleHeadphones, "--compact-audible-headphones"},
    {PlayerMode::compactDeploymentInspect, "--compact-deployment-inspect"},
    {PlayerMode::compactDeployment, "--compact-deployment"},
    {PlayerMode::compactDeploymentServiceMuted, "--compact-deployment-service-muted"},
    {PlayerMode::compactDeploymentMuted, "--compact-deployment-muted"},
}};

// Upper limits for "--run-seconds": a day for muted runs, five minutes for the audible compact
// trial, and fifteen minutes for a run without journal collection.
constexpr double dayInSeconds = 86400;
constexpr double compactTrialSeconds = 300;
constexpr double comparisonSeconds = 900;

[[noreturn]] void fail(std::string_view code) { throw PlayerFailure(std::string(code)); }

// "--run-seconds" N at words[3] and words[4] with 1 <= N <= maximum.
std::optional<double> durationAt(const std::vector<std::string>& words, double maximum) {
    // The size is tested first, so words[3] and words[4] exist when they are read. A wrong option
    // word, an unreadable number and one out of range all give the same empty result, and the
    // caller picks the error code.
    if (words.size() < 5 || words[3] != "--run-seconds") return std::nullopt;
    const std::optional<double> seconds = decimal::parseNumber(words[4]);
    if (!seconds || *seconds < 1 || *seconds > maximum) return std::nullopt;
    return seconds;
}

// Three words mean a run without a time limit, or an inspection; five add the duration. Audible
// playback without a duration gets its own code, and inspection accepts no duration at all.
void parseClassic(const std::vector<std::string>& words, PlayerRunRequest& request) {
    if (words.size() == 3) {
        if (request.mode == PlayerMode::audibleHeadphones) fail("audible_trial_requires_duration");
        request.inspect = request.mode == PlayerMode::inspect;
        return;
    }
    if (words.size() != 5 || request.mode == PlayerMode::inspect) fail("invalid_arguments");
    request.seconds = durationAt(words, dayInSeconds);
    if (!request.seconds) fail("invalid_arguments");
}

// Every compact mode but inspection must state a duration, and all mistakes share one code. The
// limit depends on the mode: "--run-seconds 301" is accepted for the muted mode but refused for
// the audible one, whose limit is 300.
void parseCompact(const std::vector<std::string>& words, PlayerRunRequest& request) {
    constexpr std::string_view code = "compact_mode_requires_finite_duration";
    if (request.mode == PlayerMode::compactInspect) {
        if (words.size() != 3) fail(code);
        return;
    }
    if (words.size() != 5) fail(code);
    request.seconds =
        durationAt(words, request.mode == PlayerMode::compactMuted ? dayInSeconds : compactTrialSeconds);
    if (!request.seconds) fail(code);
}

// Only compactDeploymentMuted takes a duration, and it must have one; the other deployment modes
// stop at three words. Journals are collected unless the sixth word turns that off.
void parseDeployment(const std::vector<std::string>& words, PlayerRunRequest& request) {
    request.collectJournals = true;
    if (request.mode != PlayerMode::compactDeploymentMuted) {
        if (words.size() != 3) fail("deployment_arguments");
        request.inspect = request.mode == PlayerMode::compactDeploymentInspect;
        return;
    }
    constexpr std::string_view code = "deployment_finite_duration_required";
    // The optional sixth word is checked before the duration, so an unknown flag is refused
    // whatever the number says.
    if (words.size() == 6) {
        if (words[5] != "--without-journal-collection") fail(code);
    } else if (words.size() != 5) {
        fail(code);
    }
    request.seconds = durationAt(words, dayInSeconds);
    if (!request.seconds) fail(code);
    if (words.size() == 6) {
        // The shorter limit applies only without journal collection: 1200 seconds pass the day
        // limit above and fail here, while the same 1200 with five words are accepted. A value
        // above 86400 has already failed with the other code.
        if (*request.seconds > comparisonSeconds) fail("deployment_comparison_duration_limit");
        request.collectJournals = false;
    }
}

// A missing policy matches nothing, so modes checked through this function need an explicit one.
bool isOneOf(const std::optional<Policy>& policy, std::initializer_list<Policy> accepted) {
    if (!policy) return false;
    for (Policy candidate : accepted) {
        if (*policy == candidate) return true;
    }
    return false;
}

}  // namespace

std::string_view modeWord(PlayerMode mode) { return names::nameOf(modeWords, mode); }

PlayerRuntimeKind runtimeKind(PlayerMode mode) {
    switch (mode) {
    case PlayerMode::muted:
    case PlayerMode::audibleHeadphones:
    case PlayerMode::inspect: return PlayerRuntimeKind::continuous;
    case PlayerMode::compactInspect:
    case PlayerMode::compactMuted:
    case PlayerMode::compactAudibleHeadphones: return PlayerRuntimeKind::compactContinuous;
    case PlayerMode::compactDeploymentInspect:
    case PlayerMode::compactDeployment:
    case PlayerMode::compactDeploymentServiceMuted:
    case PlayerMode::compactDeploymentMuted: return PlayerRuntimeKind::compactDeployment;
    }
    // Reached only by a value outside the enumerators; without a default case, the compiler can
    // still warn when a new mode is not handled above.
    return PlayerRuntimeKind::continuous;
}

PlayerCommand parsePlayerCommand(const std::vector<std::string>& words) {
    // Compares the whole list, so one extra word makes this command fall through to the usage
    // error.
    if (words == std::vector<std::string>{"--startup-lock-protocol"}) {
        return {.kind = PlayerCommand::Kind::startupLockProtocol, .run = std::nullopt};
    }
    if (words == std::vector<std::string>{"--inspect-headphone-output"}) {
        return {.kind = PlayerCommand::Kind::inspectHeadphoneOutput, .run = std::nullopt};
    }
    // Guarantees at least three words, which the lookup of words[2] and the three parsers rely on.
    if (words.size() < 3 || words[0] != "--config") fail(playerUsageText);
    const std::optional<PlayerMode> mode = names::valueOf(modeWords, words[2]);
    if (!mode) fail(playerUsageText);
    PlayerRunRequest request;
    request.configurationPath = words[1];
    request.mode = *mode;
    switch (runtimeKind(*mode)) {
    case PlayerRuntimeKind::continuous: parseClassic(words, request); break;
    case PlayerRuntimeKind::compactContinuous: parseCompact(words, request); break;
    case PlayerRuntimeKind::compactDeployment: parseDeployment(words, request); break;
    }
    return {.kind = PlayerCommand::Kind::run, .run = request};
}

void checkOutputPolicy(PlayerMode mode, const PlayerConfiguration& configuration) {
    const std::optional<Policy>& policy = configuration.outputPolicy;
    const auto require = [](bool condition, std::string_view code) {
        if (!condition) fail(code);
    };
    switch (mode) {
    case PlayerMode::muted:
    case PlayerMode::audibleHeadphones: {
        // An empty optional differs from every policy, so a missing policy passes this line. The
        // muted mode then accepts it below, while the audible mode refuses it because it needs
        // headphoneJackTrial exactly.
        require(policy != Policy::headphoneJack, "commissioned_policy_requires_deployment_mode");
        const bool trial = mode == PlayerMode::audibleHeadphones;
        require(trial ? policy == Policy::headphoneJackTrial : policy != Policy::headphoneJackTrial,
                "output_policy_mode_mismatch");
        return;
    }
    case PlayerMode::inspect: return;
    case PlayerMode::compactInspect:
    case PlayerMode::compactMuted:
    case PlayerMode::compactAudibleHeadphones:
        // The compact modes run offline, so a configured credential path is refused along with any
        // other policy. Inspection accepts both policies; the two playing modes are narrowed to
        // one each below.
        require(!configuration.credentialPath && isOneOf(policy, {Policy::headphoneJackMuted, Policy::headphoneJackTrial}),
                "compact_requires_offline_headphone_configuration");
        if (mode == PlayerMode::compactMuted) {
            require(policy == Policy::headphoneJackMuted, "compact_output_policy_mode_mismatch");
        } else if (mode == PlayerMode::compactAudibleHeadphones) {
            require(policy == Policy::headphoneJackTrial, "compact_output_policy_mode_mismatch");
        }
        return;
    case PlayerMode::compactDeploymentInspect:
        // Inspection accepts either policy that the playing deployment modes below require, so it
        // works on a muted and on an audible configuration.
        require(isOneOf(policy, {Policy::headphoneJackMuted, Policy::headphoneJack}), "deployment_output_policy");
        return;
    case PlayerMode::compactDeployment:
        require(policy == Policy::headphoneJack, "deployment_audio_policy_required");
        return;
    case PlayerMode::compactDeploymentServiceMuted:
    case PlayerMode::compactDeploymentMuted:
        require(policy == Policy::headphoneJackMuted, "deployment_muted_policy_required");
        return;
    }
}

}  // namespace sorvanti
