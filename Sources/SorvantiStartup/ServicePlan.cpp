/*
 * Turns a plan file into checked paths, digests, arguments and timings, or throws, so a
 * constructed ServicePlan has passed every test here. The constructor works from the outside in:
 * the directory, the plan's own bytes, the two binaries, the configuration, the maintenance plan
 * and finally the arguments. The argument check needs the configuration's output policy and the
 * choice of timing, so it comes after both are read.
 */
#include "SorvantiStartup/ServicePlan.h"

#include "SorvantiStartup/J.h"
#include "SorvantiStartup/Launcher.h"
#include "SorvantiStartup/MaintenancePlan.h"
#include "SorvantiStartup/PrivateFiles.h"
#include "SorvantiSupport/DecimalText.h"

namespace sorvanti {

namespace {

// The key set must match exactly, which is why the constructor may dereference find() for
// "maintenance" and "qualification" without a null test. An unused maintenance plan or
// qualification is written as null, not left out.
const std::set<std::string> planKeys = {"schemaVersion", "startup",   "startupSHA256", "player",    "playerSHA256",
                                        "config",        "configSHA256", "maintenance", "arguments", "qualification"};
constexpr std::size_t configurationDigestBudget = 32768;
constexpr std::size_t configurationPolicyBudget = 16384;
constexpr std::size_t maintenancePlanBudget = 16384;
constexpr double longestRunSeconds = 900;

void production(ServicePlan& plan) {
    plan.pollInterval = 5;
    plan.startupGrace = 180;
    plan.stallLimit = 60;
    plan.killGrace = 45;
    plan.stableAfter = 900;
    plan.restartDelays = {5, 30, 120};
}

// The player writes its health every 2 seconds; the stall limit leaves room for one late write.
void qualification(ServicePlan& plan) {
    // Three delays as in production, so the restart budget takes the same path with 0.6 seconds of
    // waiting in all instead of 155.
    plan.pollInterval = 0.05;
    plan.startupGrace = 3;
    plan.stallLimit = 4;
    plan.killGrace = 0.5;
    plan.stableAfter = 5;
    plan.restartDelays = {0.1, 0.2, 0.3};
}

std::optional<std::string> maintenancePlanOf(const J& value, const J& configurationValue) {
    if (value.kind() == J::Kind::null) return std::nullopt;
    if (!value.isObject()) throw Failure("json_object");
    if (keysOf(value) != std::set<std::string>{"path", "sha256"}) throw Failure("json_keys");
    std::string path = canonical(stringOf(value.find("path")));
    std::string bytes = readFile(path, maintenancePlanBudget);
    if (stringOf(value.find("sha256")) != sha(bytes)) throw Failure("service_plan_changed");
    // The return value is not used; a Failure thrown here refuses the service plan before the path
    // is accepted.
    planLanes(path, configurationValue);
    return path;
}

std::vector<std::string> argumentsOf(const J* value) {
    const J::Array* elements = value->asArray();
    if (!elements) throw Failure("json_array");
    std::vector<std::string> arguments;
    for (const J& element : *elements) arguments.push_back(stringOf(&element));
    return arguments;
}

// Accepts exactly three forms. The first two need production timing and their own output policy;
// the timed one, such as --compact-deployment-muted --run-seconds 30, needs headphoneJackMuted but
// allows either timing.
void checkArgumentForm(const std::vector<std::string>& arguments, const std::string& policy, const J& qualification) {
    bool productionTiming = qualification.kind() == J::Kind::null;
    if (arguments == std::vector<std::string>{"--compact-deployment"}) {
        if (policy != "headphoneJack" || !productionTiming) throw Failure("service_audio_policy");
        return;
    }
    if (arguments == std::vector<std::string>{"--compact-deployment-service-muted"}) {
        if (policy != "headphoneJackMuted" || !productionTiming) throw Failure("service_muted_policy");
        return;
    }
    if (arguments.size() == 3 && arguments[0] == "--compact-deployment-muted" && arguments[1] == "--run-seconds" &&
        serviceRunSeconds(arguments[2]) && policy == "headphoneJackMuted") {
        return;
    }
    throw Failure("service_arguments");
}

}  // namespace

std::optional<double> serviceRunSeconds(const std::string& text) {
    std::optional<double> seconds = decimal::parseNumber(text);
    // Both ends are included: 1 and 900 pass, 0.5 and 901 do not.
    if (!seconds || *seconds < 1 || *seconds > longestRunSeconds) return std::nullopt;
    return seconds;
}

ServicePlan::ServicePlan(const std::string& planPath) : path(canonical(planPath)) {
    std::size_t slash = path.rfind('/');
    // For /plan.json the slash is at 0 and substr would give an empty string, so the root is named
    // outright.
    directory = slash == 0 ? "/" : path.substr(0, slash);
    privateStat(directory, true);

    // Read once, then both parsed and hashed, so planSHA256 belongs to the very text that was
    // parsed.
    std::string bytes = readFile(path, servicePlanBudget);
    J plan = J::parse(bytes);
    if (!plan.isObject()) throw Failure("json_object");
    if (keysOf(plan) != planKeys) throw Failure("json_keys");
    if (!isSchemaOne(plan.find("schemaVersion"))) throw Failure("service_schema");
    planSHA256 = sha(bytes);

    startup = canonical(stringOf(plan.find("startup")));
    player = canonical(stringOf(plan.find("player")));
    config = canonical(stringOf(plan.find("config")));
    playerSHA256 = stringOf(plan.find("playerSHA256"));
    const std::string& startupSHA256 = stringOf(plan.find("startupSHA256"));
    binaryIdentity(startup, startupSHA256);
    binaryIdentity(player, playerSHA256);

    std::string configurationBytes = readFile(config, configurationDigestBudget);
    if (stringOf(plan.find("configSHA256")) != sha(configurationBytes)) throw Failure("service_config_changed");
    J configurationValue = configuration(config);
    root = stringOf(configurationValue.find("root"));
    // The added slash stops a mere name prefix from matching: with root /data/run, /data/run/x is
    // inside but /data/runner is not. Root / needs its own test, since no directory would match
    // the prefix "//".
    bool insideRoot = directory == root || root == "/" || directory.rfind(root + "/", 0) == 0;
    if (insideRoot) throw Failure("service_outside_runtime");

    maintenancePlan = maintenancePlanOf(*plan.find("maintenance"), configurationValue);
    arguments = argumentsOf(plan.find("arguments"));

    J policyDocument = J::parse(readFile(config, configurationPolicyBudget));
    const std::string& policy = stringOf(policyDocument.find("outputPolicy"));
    const J& timing = *plan.find("qualification");
    checkArgumentForm(arguments, policy, timing);
    // Only null selects production and only true selects qualification; false is refused, not read
    // as production.
    if (timing.kind() == J::Kind::null) {
        production(*this);
    } else if (timing == J::boolean(true)) {
        qualification(*this);
    } else {
        throw Failure("service_qualification");
    }
}

}  // namespace sorvanti
