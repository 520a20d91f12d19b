/*
 * Turns the argument list into at most one request. A leading diagnostics flag is removed first;
 * then the argument count and first word are tested against rules in a fixed order, where a rule
 * that does not match lets later ones try, except that a store command word settles the outcome.
 * The watch's seconds and a store command's revision are parsed here, while paths are made
 * absolute only when asked for. Arguments that fit no rule give an invocation without a request,
 * not an exception.
 */
#include "SorvantiDeviceSync/DeviceSyncCommandLine.h"

#include <algorithm>
#include <array>
#include <utility>

#include <limits>

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Command = DeviceSyncCommand;

// Recognised only as the first argument; anywhere else it is an ordinary argument and counts as
// one.
constexpr std::string_view diagnosticsFlag = "--diagnostics";

// Pairs a command with its word; dispatch gets its words from this table through commandWord.
struct Row {
    Command command;
    std::string_view word;
};

// The size must follow the rows: with fewer than 19 the array would end in value-initialised
// entries, with more it would not compile. The download has an empty word because its argument
// count alone selects it.
constexpr std::array<Row, 19> rows{{
    {Command::download, ""},
    {Command::pair, "--pair"},
    {Command::pairIn, "--pair-in"},
    {Command::syncCompactDeployment, "--sync-compact-deployment"},
    {Command::reportCompactActivation, "--report-compact-activation"},
    {Command::prepareComplete, "--prepare-complete"},
    {Command::prepareCompact, "--prepare-compact"},
    {Command::prepareCompactComplete, "--prepare-compact-complete"},
    {Command::prepareInstallation, "--prepare-installation"},
    {Command::prepareInstallationAndReport, "--prepare-installation-and-report"},
    {Command::checkCompactAssignment, "--check-compact-assignment"},
    {Command::watchJournals, "--watch-journals"},
    {Command::collectJournal, "--collect-journal"},
    {Command::verifyCompactDeployment, "--verify-compact-deployment"},
    {Command::verifyCompactCompleteOffline, "--verify-compact-complete-offline"},
    {Command::verifyCompactOffline, "--verify-compact-offline"},
    {Command::verifySelectedCompactPreparation, "--verify-selected-compact-preparation"},
    {Command::selectRetainedCompactPreparation, "--select-retained-compact-preparation"},
    {Command::pinCompactCompletePreparation, "--pin-compact-complete-preparation"},
}};

// The preparation store commands and the argument count each needs (command word included).
constexpr std::array<std::pair<Command, std::size_t>, 3> storeCommands{{
    {Command::pinCompactCompletePreparation, 8},
    {Command::verifySelectedCompactPreparation, 6},
    {Command::selectRetainedCompactPreparation, 7},
}};

// The commands rule 8 picks by argument count, in the order they are tested.
constexpr std::array<Command, 1> byCountThree{Command::syncCompactDeployment};
// Four arguments are the word and three operands. The words differ, so the order of the tests does
// not change the result.
constexpr std::array<Command, 4> byCountFour{Command::reportCompactActivation, Command::prepareCompactComplete,
                                             Command::prepareCompact, Command::prepareComplete};
constexpr std::array<Command, 3> byCountFive{Command::verifyCompactDeployment, Command::verifyCompactCompleteOffline,
                                             Command::verifyCompactOffline};

// Drops the command word, so operand 0 is the argument after it. The list must not be empty, or
// begin() + 1 would be undefined.
DeviceSyncRequest request(Command command, const std::vector<std::string>& arguments,
                          std::optional<std::int64_t> integer = std::nullopt) {
    return DeviceSyncRequest{command, std::vector<std::string>(arguments.begin() + 1, arguments.end()), integer};
}

// Reads arguments[0] unchecked, so it needs a non-empty list; dispatch calls it with three to five
// arguments.
template <std::size_t N>
std::optional<DeviceSyncRequest> firstOf(const std::array<Command, N>& commands,
                                         const std::vector<std::string>& arguments) {
    for (Command command : commands) {
        if (arguments[0] == commandWord(command)) return request(command, arguments);
    }
    return std::nullopt;
}

// The count includes the command word but not a removed diagnostics flag.
std::optional<DeviceSyncRequest> dispatch(const std::vector<std::string>& arguments) {
    const std::size_t count = arguments.size();
    const std::string_view word = count > 0 ? std::string_view(arguments[0]) : std::string_view();
    // Rule 2: installation preparation.
    if (count == 4 && word == commandWord(Command::prepareInstallation)) {
        return request(Command::prepareInstallation, arguments);
    }
    if (count == 4 && word == commandWord(Command::prepareInstallationAndReport)) {
        return request(Command::prepareInstallationAndReport, arguments);
    }
    // Rule 3: the watch, only with a SECONDS in range; anything else falls through.
    if (count == 4 && word == commandWord(Command::watchJournals)) {
        // With 1 or 3600 the watch is chosen. With 0, 3601 or "abc" control reaches rule 8, whose
        // four-argument list lacks this word, so the result is no request.
        const auto seconds = parseSignedDecimal(arguments[3]);
        if (seconds && *seconds >= 1 && *seconds <= 3600) return request(Command::watchJournals, arguments, seconds);
    }
    // Rule 4: pairing.
    if (count == 3 && word == commandWord(Command::pairIn)) return request(Command::pairIn, arguments);
    if (count == 3 && word == commandWord(Command::pair)) return request(Command::pair, arguments);
    // Rules 5 and 6.
    if (count == 4 && word == commandWord(Command::checkCompactAssignment)) {
        return request(Command::checkCompactAssignment, arguments);
    }
    if (count == 5 && word == commandWord(Command::collectJournal)) return request(Command::collectJournal, arguments);
    // Rule 7: a store command word decides here, whatever follows.
    for (const auto& [command, needed] : storeCommands) {
        if (count == 0 || word != commandWord(command)) continue;
        // A pin command with seven arguments ends here instead of reaching rule 8.
        if (count != needed) return std::nullopt;
        // The revision is the last argument and stays among the operands as text too. "0" is
        // accepted, "-1" is not.
        const auto revision = parseSignedDecimal(arguments.back());
        if (!revision || *revision < 0) return std::nullopt;
        return request(command, arguments, revision);
    }
    // Rule 8: by the number of arguments.
    switch (count) {
        case 2:
            // Both arguments stay operands, because there is no command word to drop.
            return DeviceSyncRequest{Command::download, arguments, std::nullopt};
        case 3:
            return firstOf(byCountThree, arguments);
        case 4:
            return firstOf(byCountFour, arguments);
        case 5:
            return firstOf(byCountFive, arguments);
        default:
            return std::nullopt;
    }
}

}  // namespace

// The views refer to string literals, so they stay valid for the whole program. A command without
// a row gives an empty view, the same as the download.
std::string_view commandWord(DeviceSyncCommand command) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.command == command; });
    return row == rows.end() ? std::string_view() : row->word;
}

// Throws std::out_of_range when the operand is missing. A relative operand is joined to the
// working directory at the time of the call, and an empty one gives that directory itself.
fs::path DeviceSyncRequest::path(std::size_t index) const {
    const fs::path given(operands.at(index));
    fs::path absolute = given.is_absolute() ? given : fs::current_path() / given;
    // Works on the text alone: links are not resolved and the path need not exist.
    absolute = absolute.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last element.
    if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path()) {
        // "/data/store/" becomes "/data/store", while "/" is left as it is.
        absolute = absolute.parent_path();
    }
    return absolute;
}

DeviceSyncInvocation parseDeviceSyncArguments(std::vector<std::string> arguments) {
    DeviceSyncInvocation invocation;
    if (!arguments.empty() && arguments.front() == diagnosticsFlag) {
        invocation.diagnostics = true;
        arguments.erase(arguments.begin());
    }
    // dispatch copies the operands it needs, so it must run before the list is moved away.
    invocation.request = dispatch(arguments);
    invocation.arguments = std::move(arguments);
    return invocation;
}

// Takes one optional sign, then ASCII digits only: "+7" gives 7, while "", "-" and " 7" give
// nothing.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // For "42" this goes 0, -4, -42 and is negated at the end.
    std::int64_t value = 0;
    for (char character : text) {
        if (character < '0' || character > '9') return std::nullopt;
        const std::int64_t digit = character - '0';
        // Accumulated negatively, so that the most negative value parses too.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    if (negative) return value;
    // "9223372036854775808" without a minus arrives here as the minimum, whose negation does not
    // fit in 64 bits.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

}  // namespace sorvanti
