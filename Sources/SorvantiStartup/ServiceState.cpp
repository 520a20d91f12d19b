/*
 * Loads, checks and records the service state document at the path serviceStatePath derives from
 * the plan. serviceState hands the caller either the defaults or an object that passed its checks;
 * the caller later gives that same object to saveServiceState, which changes it in place and
 * passes it to the writer. Saving leaves "attempts" as it finds it, so a caller that counts an
 * attempt must set the number before the call for both to land in one write.
 */
#include "SorvantiStartup/ServiceState.h"

#include <charconv>
#include <cmath>

#include "SorvantiStartup/PrivateFiles.h"

namespace sorvanti {

namespace {

// Compared for equality with the document's keys, so a missing key and an extra one are both
// refused. A new key has to be added here and in defaultServiceState together, or the first saved
// document would no longer load.
const std::set<std::string> stateKeys = {"schemaVersion", "planSHA256", "attempts", "state",
                                         "reason",        "childPID",   "history"};
const std::set<std::string> stateWords = {"ready", "running", "retrying", "stopped", "attention"};
// Inclusive limit: a document with 4 attempts loads, one with 5 is refused.
constexpr std::int64_t attemptBudget = 4;

J optionalString(const std::optional<std::string>& text) { return text ? J::string(*text) : J::null(); }

J optionalInteger(std::optional<std::int32_t> value) { return value ? J::number(std::int64_t{*value}) : J::null(); }

}  // namespace

std::string serviceStatePath(const ServicePlan& plan) {
    // For the root directory the prefix becomes empty, which gives "/service-state.json" instead
    // of a path with two slashes; "/srv/a" gives "/srv/a/service-state.json".
    return (plan.directory == "/" ? std::string() : plan.directory) + "/service-state.json";
}

J defaultServiceState(const ServicePlan& plan) {
    return J::object({{"schemaVersion", J::number(std::int64_t{1})},
                      {"planSHA256", J::string(plan.planSHA256)},
                      {"attempts", J::number(std::int64_t{0})},
                      {"state", J::string("ready")},
                      {"reason", J::null()},
                      {"childPID", J::null()},
                      {"history", J::array()}});
}

J serviceState(const ServicePlan& plan) {
    std::string path = serviceStatePath(plan);
    if (!exists(path)) return defaultServiceState(plan);
    J state = J::parse(readFile(path, serviceStateBudget));
    if (!state.isObject()) throw Failure("json_object");
    // Has to come before the lookups below: they dereference the result of find() without a null
    // test, which holds only because every key is known to be present.
    if (keysOf(state) != stateKeys) throw Failure("json_keys");
    std::int64_t attempts = state.find("attempts")->integer();
    const J::Array* history = state.find("history")->asArray();
    if (!history) throw Failure("json_array");
    const J* digest = state.find("planSHA256");
    // The type test on the digest stands before the dereference and relies on short-circuit
    // evaluation. A full history of 8 entries passes, 9 are refused.
    if (!isSchemaOne(state.find("schemaVersion")) || !digest->isString() || *digest->asString() != plan.planSHA256 ||
        attempts < 0 || attempts > attemptBudget || history->size() > serviceHistoryLength) {
        throw Failure("service_state_changed");
    }
    if (!stateWords.contains(stringOf(state.find("state")))) throw Failure("service_state_changed");
    return state;
}

void saveServiceState(J& state, const std::string& path, const std::string& newState,
                      const std::optional<std::string>& reason, std::optional<std::int32_t> childPID,
                      WallInstant atUnix, const ServiceStateWriter& write) {
    state.set("state", J::string(newState));
    state.set("reason", optionalString(reason));
    state.set("childPID", optionalInteger(childPID));
    J::Array history;
    // The entries are copied, extended and set again as a new array; a missing or non-array
    // history counts as empty.
    if (const J* previous = state.find("history"); previous && previous->asArray()) history = *previous->asArray();
    history.push_back(J::object({{"state", J::string(newState)},
                                 {"reason", optionalString(reason)},
                                 {"pid", optionalInteger(childPID)},
                                 {"atUnix", J::number(unixTimeText(atUnix))}}));
    if (history.size() > serviceHistoryLength) {
        // Entries run from oldest to newest, so the front is cut: 8 stored entries plus the new
        // one make 9, and the first is dropped. Without this the next serviceState would refuse
        // the document.
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(serviceHistoryLength));
    }
    state.set("history", J::array(std::move(history)));
    write(state, path);
}

void writeServiceState(const J& state, const std::string& path) { atomicJSON(state, path, true); }

std::string unixTimeText(WallInstant atUnix) {
    if (!std::isfinite(atUnix)) throw Failure("state_write");
    // Fixed notation writes out all places: the largest double has 309 digits before the point,
    // and the tiniest ones need a little over 320 after it, so 400 characters hold either with a
    // sign. to_chars adds no terminating zero, hence the string is built from the two ends.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, atUnix, std::chars_format::fixed);
    if (error != std::errc()) throw Failure("state_write");
    return std::string(buffer, end);
}

}  // namespace sorvanti
