// The command table decides which operation a hotel's scripts run: every row, every arity and
// the fall-through rules between them.
#include "SorvantiDeviceSync/DeviceSyncCommandLine.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorvanti {
namespace {

using Command = DeviceSyncCommand;
using Arguments = std::vector<std::string>;

// One case of the table: the arguments as the program receives them and what parsing must give.
// The last two members have defaults, so a short row such as {{"cred", "root"}, Command::download}
// also demands that no integer is set and that the flag is off.
struct Row {
    Arguments arguments;
    // None: the usage failure.
    std::optional<Command> command;
    // Compared only when a command is expected, because the test returns early for usage failures.
    // A value here is the parsed number, not its text: "+3" is expected as 3.
    std::optional<std::int64_t> integer{};
    // Checked for failing rows too: {"--diagnostics"} alone yields no request but must still
    // report the flag, since the failure output depends on it.
    bool diagnostics = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row. The
// brackets make blanks and empty arguments visible: " 5" prints as [ 5] and "" as [].
void PrintTo(const Row& row, std::ostream* out) {
    for (const std::string& argument : row.arguments) *out << '[' << argument << ']';
}

class CommandTable : public ::testing::TestWithParam<Row> {};

// Runs once per row. The flag is compared first because it holds for both outcomes; the command,
// integer and operands have a meaning only when a request was produced.
TEST_P(CommandTable, dispatchesByTheRulesInOrder) {
    const Row& row = GetParam();
    const DeviceSyncInvocation invocation = parseDeviceSyncArguments(row.arguments);
    EXPECT_EQ(invocation.diagnostics, row.diagnostics);
    // Fatal on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(invocation.request.has_value(), row.command.has_value());
    if (!row.command) return;
    EXPECT_EQ(invocation.request->command, *row.command);
    // Compares two optionals, so a row without an integer requires the request to hold none; a
    // stray 0 would fail.
    EXPECT_EQ(invocation.request->integer, row.integer);
    // The operands are everything after the command word, unchanged.
    Arguments expected = invocation.arguments;
    // For the default command the first argument is itself an operand: "cred", "root" stays whole.
    // For the others the command word goes, so "--pair", "ticket", "cred" leaves "ticket", "cred".
    // The erase needs a non-empty list, which holds because a named command was at least one word.
    if (*row.command != Command::download) expected.erase(expected.begin());
    EXPECT_EQ(invocation.request->operands, expected);
}

// The near misses matter as much as the matches. "--diagnostics" "--diagnostics" "root" loses its
// first word as the flag, and the two that remain are a download whose credential is named
// "--diagnostics". "--pair" "ticket" is also a download, yet
// "--verify-selected-compact-preparation" "store" fails, because the words of the store commands
// are judged before the two-argument rule.
const std::vector<Row> rows = {
    // Every row of the table with its exact count.
    {{"cred", "root"}, Command::download},
    {{"--pair", "ticket", "cred"}, Command::pair},
    {{"--pair-in", "ticket", "connections"}, Command::pairIn},
    {{"--sync-compact-deployment", "cred", "root"}, Command::syncCompactDeployment},
    {{"--report-compact-activation", "cred", "root", "activation"}, Command::reportCompactActivation},
    {{"--prepare-complete", "release", "cred", "root"}, Command::prepareComplete},
    {{"--prepare-compact", "release", "cred", "root"}, Command::prepareCompact},
    {{"--prepare-compact-complete", "release", "cred", "root"}, Command::prepareCompactComplete},
    {{"--prepare-installation", "cred", "installations", "bundle"}, Command::prepareInstallation},
    {{"--prepare-installation-and-report", "cred", "installations", "bundle"}, Command::prepareInstallationAndReport},
    {{"--check-compact-assignment", "cred", "root", "record"}, Command::checkCompactAssignment},
    {{"--watch-journals", "cred", "root", "60"}, Command::watchJournals, 60},
    {{"--collect-journal", "cred", "journal", "outbox", "song"}, Command::collectJournal},
    {{"--verify-compact-deployment", "h", "d", "s", "root"}, Command::verifyCompactDeployment},
    {{"--verify-compact-complete-offline", "h", "d", "s", "root"}, Command::verifyCompactCompleteOffline},
    {{"--verify-compact-offline", "h", "d", "s", "root"}, Command::verifyCompactOffline},
    {{"--verify-selected-compact-preparation", "h", "d", "s", "store", "0"},
     Command::verifySelectedCompactPreparation, 0},
    {{"--select-retained-compact-preparation", "h", "d", "s", "store", "r", "12"},
     Command::selectRetainedCompactPreparation, 12},
    {{"--pin-compact-complete-preparation", "h", "d", "s", "inbox", "store", "r", "+3"},
     Command::pinCompactCompletePreparation, 3},

    // The flag: only first, only once, exactly spelled.
    {{"--diagnostics", "--pair", "ticket", "cred"}, Command::pair, std::nullopt, true},
    {{"--diagnostics"}, std::nullopt, std::nullopt, true},
    {{"--diagnostics", "cred"}, std::nullopt, std::nullopt, true},
    {{"cred", "--diagnostics"}, Command::download},
    {{"--diagnostics", "--diagnostics"}, std::nullopt, std::nullopt, true},
    {{"--diagnostics", "--diagnostics", "root"}, Command::download, std::nullopt, true},
    {{"--Diagnostics", "cred", "root"}, std::nullopt},

    // No, one, or too many arguments.
    {{}, std::nullopt},
    {{"cred"}, std::nullopt},
    {{"a", "b", "c", "d", "e", "f"}, std::nullopt},
    // Any two arguments are the default command, whatever the first looks like.
    {{"--pair", "ticket"}, Command::download},
    {{"--prepare-installation", "cred"}, Command::download},
    {{"--watch-journals", "cred"}, Command::download},
    // A known word with another count, or an unknown word.
    {{"--pair", "ticket", "cred", "extra"}, std::nullopt},
    {{"--pair-in", "ticket"}, Command::download},
    {{"--prepare-installation", "cred", "installations"}, std::nullopt},
    {{"--prepare-installation", "cred", "installations", "bundle", "extra"}, std::nullopt},
    {{"--sync-compact-deployment", "cred", "root", "x"}, std::nullopt},
    {{"--collect-journal", "cred", "journal", "outbox"}, std::nullopt},
    {{"--verify-compact-offline", "h", "d", "s"}, std::nullopt},
    {{"--unknown", "a", "b"}, std::nullopt},
    {{"--unknown", "a", "b", "c"}, std::nullopt},
    {{"--PAIR", "ticket", "cred"}, std::nullopt},
    {{"--Pair-In", "ticket", "cred"}, std::nullopt},

    // SECONDS: 1 to 3600, an optional sign, digits only; anything else is the usage failure.
    {{"--watch-journals", "cred", "root", "1"}, Command::watchJournals, 1},
    {{"--watch-journals", "cred", "root", "3600"}, Command::watchJournals, 3600},
    {{"--watch-journals", "cred", "root", "+5"}, Command::watchJournals, 5},
    {{"--watch-journals", "cred", "root", "0005"}, Command::watchJournals, 5},
    {{"--watch-journals", "cred", "root", "0"}, std::nullopt},
    {{"--watch-journals", "cred", "root", "3601"}, std::nullopt},
    {{"--watch-journals", "cred", "root", "-5"}, std::nullopt},
    {{"--watch-journals", "cred", "root", "1.5"}, std::nullopt},
    {{"--watch-journals", "cred", "root", " 5"}, std::nullopt},
    {{"--watch-journals", "cred", "root", "5 "}, std::nullopt},
    {{"--watch-journals", "cred", "root", "five"}, std::nullopt},
    {{"--watch-journals", "cred", "root", ""}, std::nullopt},
    {{"--watch-journals", "cred", "root", "+"}, std::nullopt},
    {{"--watch-journals", "cred", "root", "99999999999999999999"}, std::nullopt},

    // Store commands decide on their word: a wrong count or a bad REVISION is the usage failure
    // even where another row would fit the count.
    {{"--pin-compact-complete-preparation", "h", "d", "s", "inbox", "store", "r"}, std::nullopt},
    {{"--pin-compact-complete-preparation", "h", "d", "s", "inbox", "store", "r", "-1"}, std::nullopt},
    {{"--pin-compact-complete-preparation", "h"}, std::nullopt},
    {{"--verify-selected-compact-preparation", "h", "d", "s", "store"}, std::nullopt},
    {{"--verify-selected-compact-preparation", "h", "d", "s", "store", "x"}, std::nullopt},
    {{"--verify-selected-compact-preparation", "store"}, std::nullopt},
    {{"--select-retained-compact-preparation", "h", "d", "s", "store", "r", "1", "2"}, std::nullopt},
    {{"--select-retained-compact-preparation", "h", "d", "s", "store", "r", "9223372036854775807"},
     Command::selectRetainedCompactPreparation, 9223372036854775807},
};

// Without a name generator GoogleTest names each case by its index, so a row inserted in the
// middle renames those after it.
INSTANTIATE_TEST_SUITE_P(DeviceSyncCommandLine, CommandTable, ::testing::ValuesIn(rows));

// The lower bound has a magnitude one larger than the upper bound, so a parser that reads a
// positive number and then negates it would fail on the first line.
TEST(DeviceSyncCommandLine, signedDecimalsAcceptTheWholeRangeAndNothingElse) {
    EXPECT_EQ(parseSignedDecimal("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseSignedDecimal("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parseSignedDecimal("-0"), 0);
    // The first two texts are one step past each end and must be refused rather than wrapped or
    // clamped. The others cover missing digits, foreign notations, bytes outside ASCII, a doubled
    // sign and a sign in the wrong place.
    for (const char* text : {"9223372036854775808", "-9223372036854775809", "", "-", "1e3", "0x10", "1_000",
                             "\xD9\xA1", "++1", "1-"}) {
        EXPECT_EQ(parseSignedDecimal(text), std::nullopt) << text;
    }
}

// Folding works on the text alone, so none of the directories named here has to exist.
TEST(DeviceSyncCommandLine, pathsAreTakenFromTheWorkingDirectoryAndFoldedLexically) {
    const std::filesystem::path here = std::filesystem::current_path();
    // In the first operand "." vanishes and "a/.." cancels out, which leaves inbox/cred.json to be
    // joined to the working directory. The second is absolute and keeps its own root.
    const DeviceSyncRequest request{Command::download, {"inbox/./a/../cred.json", "/var/root/"}};
    EXPECT_EQ(request.path(0), here / "inbox" / "cred.json");
    // std::filesystem treats a path with a trailing slash as different from one without, so this
    // passes only if the slash was dropped.
    EXPECT_EQ(request.path(1), std::filesystem::path("/var/root"));
    // The root is the exception to dropping a trailing slash: without it nothing would be left of
    // the path.
    EXPECT_EQ(DeviceSyncRequest({Command::download, {"/", "x"}}).path(0), std::filesystem::path("/"));
    // Two operands give the indexes 0 and 1, so 2 is the first one out of range and must throw
    // rather than yield an empty path.
    EXPECT_THROW((void)request.path(2), std::out_of_range);
}

}  // namespace
}  // namespace sorvanti
