// What the program prints is all a caller learns: one document on success, fixed failure lines
// and exit statuses otherwise, and one diagnostics line on request.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceSyncRunSupport.h"
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Deployment/CompactPreparationFailure.h"
#include "SorvantiDelivery/Download/DeviceDownloadFailure.h"
#include "SorvantiDelivery/Download/DeviceDownloadResult.h"
#include "SorvantiDelivery/Installation/InstallationError.h"
#include "SorvantiDelivery/Transport/DevicePairing.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiJournal/JournalError.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

using testing::runInProcess;
using Command = DeviceSyncCommand;

// This command prints in the plain profile and the download below in the sorted one, so the pair
// covers both ways of writing a document.
const std::vector<std::string> pairArguments = {"--pair", "/t/ticket.json", "/c/credential.json"};
const std::vector<std::string> downloadArguments = {"/c/credential.json", "/r/inbox"};
// The command word and its seven operands. The last must parse as a number, or the run ends as a
// usage failure before the operation is reached.
const std::vector<std::string> pinArguments = {"--pin-compact-complete-preparation", "h", "d", "s",
                                               "/i",                                 "/s", "r", "1"};

// Operations that answer every command with `document`, or throw what `failure` throws.
DeviceSyncOperations answering(std::function<JsonValue()> answer) {
    DeviceSyncOperations operations;
    // Walks the enumeration by value, which relies on contiguous values from 0 and on
    // pinCompactCompletePreparation being the last. A command added after it would get no
    // operation here, and its run would end in the failure for a missing operation.
    for (int command = 0; command <= static_cast<int>(Command::pinCompactCompletePreparation); ++command) {
        // Captures the answer by value, so each operation owns its copy and stays usable after
        // this function has returned.
        operations[static_cast<Command>(command)] = [answer](const DeviceSyncRequest&, const DeviceSyncContext&) {
            return answer();
        };
    }
    return operations;
}

// A template so that the error keeps its concrete type: it is stored and thrown as E, and the type
// name in the diagnostics line depends on that. Passing it as a base class would slice it.
template <typename E>
DeviceSyncOperations failingWith(E error) {
    // The return type is spelled out because a body that only throws would be deduced as void and
    // would not fit the function type.
    return answering([error]() -> JsonValue { throw error; });
}

// Prints the same document through two commands, so the difference comes from the profile alone:
// plain writes each "/" as "\/", sorted leaves it bare. The keys come out in the same order in
// both.
TEST(DeviceSyncOutput, aSuccessIsOneDocumentLineInTheCommandsProfileAndNothingOnStandardError) {
    const DevicePairingResult paired{"paired", "hotel-1", "device-1", "/c/credential.json", false, false};
    const auto plain = runInProcess(pairArguments, answering([&] { return paired.json(); }));
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, R"({"credentialPath":"\/c\/credential.json","deviceID":"device-1","hotelID":"hotel-1",)"
                         R"("playbackStarted":false,"reused":false,"state":"paired"})"
                         "\n");
    EXPECT_EQ(plain.err, "");

    const auto sorted = runInProcess(downloadArguments, answering([&] { return paired.json(); }));
    EXPECT_EQ(sorted.status, 0);
    EXPECT_EQ(sorted.out, R"({"credentialPath":"/c/credential.json","deviceID":"device-1","hotelID":"hotel-1",)"
                          R"("playbackStarted":false,"reused":false,"state":"paired"})"
                          "\n");
    EXPECT_EQ(sorted.err, "");
}

// Checks the whole enumeration rather than samples: a command that isn't in the list must be
// sorted, so changing the profile of one means changing this list as well. The loop has the same
// bound as the one in answering.
TEST(DeviceSyncOutput, eachCommandPrintsInItsTablesProfile) {
    const std::vector<Command> plain = {Command::pair, Command::pairIn, Command::prepareInstallation,
                                        Command::prepareInstallationAndReport, Command::watchJournals,
                                        Command::collectJournal};
    for (int index = 0; index <= static_cast<int>(Command::pinCompactCompletePreparation); ++index) {
        const auto command = static_cast<Command>(index);
        const bool isPlain = std::find(plain.begin(), plain.end(), command) != plain.end();
        EXPECT_EQ(outputProfile(command), isPlain ? OutputProfile::plain : OutputProfile::sorted) << index;
    }
}

TEST(DeviceSyncOutput, theOperationGetsTheTablesArgumentsAndTheFlag) {
    DeviceSyncOperations operations;
    std::vector<std::string> seen;
    bool diagnostics = false;
    // The captures are references to locals of the test, which is fine because the operation is
    // called within the run below and the values are read after it.
    operations[Command::collectJournal] = [&](const DeviceSyncRequest& request, const DeviceSyncContext& context) {
        seen = request.operands;
        diagnostics = context.diagnostics;
        return JsonValue::object();
    };
    // The flag comes first and the command word second; neither may show up among the four
    // operands that the operation sees.
    const auto run =
        runInProcess({"--diagnostics", "--collect-journal", "/c", "/j", "/o", "chime"}, operations);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"/c", "/j", "/o", "chime"}));
    EXPECT_TRUE(diagnostics);
}

// One failing run and its exact result. The operations are part of the row because the outcome
// depends on what they throw, and the name is what identifies a row when an expectation fails.
struct FailureRow {
    std::string name;
    std::vector<std::string> arguments;
    DeviceSyncOperations operations;
    int status;
    std::string err;
};

// A failure prints one fixed line. Installation errors and the two uncertain outcomes have a line
// of their own, to which the flag adds nothing; the rest share "device_sync_failed", and only
// there does the flag add a second line. Status 2 is kept for the uncertain outcomes, so a script
// can tell "inspect before retry" from a plain failure.
TEST(DeviceSyncOutput, failuresPrintTheirFixedLinesAndStatuses) {
    // For the watch and collection commands the second line holds a collection reason instead of
    // code, domain and type, even for a usage failure: "0" seconds gives "unknown". In the usage
    // rows the operations would succeed, so the failure can only come from parsing. In the last
    // row the operation does succeed, but JSON has no form for infinity, so writing the document
    // fails.
    const std::vector<FailureRow> rows = {
        {"installation error", {"--prepare-installation", "c", "i", "b"},
         failingWith(InstallationError(InstallationError::Case::ownerBusy)), 1,
         "installation_preparation_ownerBusy\n"},
        {"installation error, diagnostics flag", {"--diagnostics", "--prepare-installation", "c", "i", "b"},
         failingWith(InstallationError(InstallationError::Case::fileBudget)), 1,
         "installation_preparation_fileBudget\n"},
        {"publication uncertain", {"--diagnostics", pinArguments[0], "h", "d", "s", "/i", "/s", "r", "1"},
         failingWith(CompactPreparationFailure::makePublicationUncertain(std::string(64, 'a'))), 2,
         "compact_preparation_publication_uncertain_inspect_before_retry\n"},
        {"selection uncertain", pinArguments,
         failingWith(CompactPreparationFailure::makeSelectionUncertain(CompactPreparationSelection{})), 2,
         "compact_preparation_selection_uncertain_inspect_before_retry\n"},
        {"busy store", pinArguments, failingWith(CompactPreparationFailure(CompactPreparationFailure::Case::busy)),
         1, "device_sync_failed\n"},
        {"busy store, diagnostics",
         {"--diagnostics", pinArguments[0], "h", "d", "s", "/i", "/s", "r", "1"},
         failingWith(CompactPreparationFailure(CompactPreparationFailure::Case::busy)), 1,
         "device_sync_failed\n"
         R"({"code":3,"domain":"internal","type":"SorvantiDelivery.CompactPreparationFailure"})"
         "\n"},
        {"sync error, diagnostics", {"--diagnostics", "c", "r"},
         failingWith(SyncError(SyncError::Case::refused)), 1,
         "device_sync_failed\n"
         R"({"code":6,"domain":"internal","type":"SorvantiDelivery.SyncError"})"
         "\n"},
        {"usage, no arguments", {}, answering([] { return JsonValue::object(); }), 1, "device_sync_failed\n"},
        {"usage, flag alone", {"--diagnostics"}, answering([] { return JsonValue::object(); }), 1,
         "device_sync_failed\n"
         R"({"code":1,"domain":"internal","type":"SorvantiDelivery.DeviceDownloadFailure"})"
         "\n"},
        {"usage of the watch: a collection reason", {"--diagnostics", "--watch-journals", "c", "r", "0"},
         answering([] { return JsonValue::object(); }), 1,
         "device_sync_failed\n"
         R"({"collectionReason":"unknown"})"
         "\n"},
        {"collection failure: its reason", {"--diagnostics", "--collect-journal", "c", "j", "o", "song"},
         failingWith(JournalCollectionReason(JournalCollectionReason::Case::outboxBusy)), 1,
         "device_sync_failed\n"
         R"({"collectionReason":"outboxBusy"})"
         "\n"},
        {"collection failure of the store: its reason", {"--diagnostics", "--collect-journal", "c", "j", "o", "x"},
         failingWith(JournalError::makeStorage(5)), 1,
         "device_sync_failed\n"
         R"({"collectionReason":"databaseBusy"})"
         "\n"},
        {"collection failure without the flag", {"--collect-journal", "c", "j", "o", "song"},
         failingWith(JournalCollectionReason(JournalCollectionReason::Case::outboxBusy)), 1, "device_sync_failed\n"},
        {"a command without an operation", {"--diagnostics", "--sync-compact-deployment", "c", "r"},
         DeviceSyncOperations{}, 1,
         "device_sync_failed\n"
         R"({"code":0,"domain":"internal","type":"SorvantiDeviceSync.DeviceSyncFailure"})"
         "\n"},
        {"a document that cannot be written", {"--diagnostics", "c", "r"},
         answering([] { return JsonValue(std::numeric_limits<double>::infinity()); }), 1,
         "device_sync_failed\n"
         R"({"code":4866,"domain":"NSCocoaErrorDomain","type":"SorvantiSupport.JsonError"})"
         "\n"},
    };
    for (const FailureRow& row : rows) {
        const auto run = runInProcess(row.arguments, row.operations);
        EXPECT_EQ(run.status, row.status) << row.name;
        // Holds for the unwritable document too, so the text must be complete before the first
        // byte goes to standard output.
        EXPECT_EQ(run.out, "") << row.name;
        EXPECT_EQ(run.err, row.err) << row.name;
    }
}

// The token is cancelled before the run starts, so the outcome doesn't depend on timing. The
// exception raised inside the operation must come out as a collection reason, not as a code and
// type.
TEST(DeviceSyncOutput, aCancelledMainTaskGivesTheCancelledReason) {
    CancelSource source;
    source.cancel();
    DeviceSyncOperations operations;
    operations[Command::collectJournal] = [](const DeviceSyncRequest&, const DeviceSyncContext& context) {
        context.cancel.throwIfCancelled();
        return JsonValue::object();
    };
    const auto run = runInProcess({"--diagnostics", "--collect-journal", "c", "j", "o", "song"}, operations,
                                  source.token());
    EXPECT_EQ(run.err, "device_sync_failed\n{\"collectionReason\":\"cancelled\"}\n");
}

// Errors that carry a system or transfer code keep it: ENOENT stays ENOENT in the POSIX domain and
// 28 stays 28. Errors without a mapping of their own fall back to code 0 and "std.exception", as
// the runtime_error row shows.
TEST(DeviceSyncOutput, platformErrorsDescribeWithTheirDomainCodeAndType) {
    struct Row {
        std::exception_ptr error;
        ErrorDescription expected;
    };
    // Each error is held as an exception_ptr, which preserves its dynamic type. That matters for
    // filesystem_error, which derives from system_error: it must be recognised before its base, or
    // it would be reported as "std.system_error". The journal row takes its code from caseIndex(),
    // so reordering the cases does not break it.
    const std::vector<Row> rows = {
        {std::make_exception_ptr(posix::PosixError(posix::SystemCall::open, ENOENT)),
         {ENOENT, "NSPOSIXErrorDomain", "SorvantiSupport.PosixError"}},
        {std::make_exception_ptr(std::filesystem::filesystem_error(
             "x", std::make_error_code(std::errc::permission_denied))),
         {EACCES, "NSPOSIXErrorDomain", "std.filesystem.filesystem_error"}},
        {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())),
         {ENOSPC, "NSPOSIXErrorDomain", "std.system_error"}},
        {std::make_exception_ptr(TransferError(TransferError::Case::timedOut, 28)),
         {28, "NSURLErrorDomain", "SorvantiDelivery.TransferError"}},
        {std::make_exception_ptr(JsonError(JsonError::Case::missingKey, "token")),
         {4864, "NSCocoaErrorDomain", "SorvantiSupport.JsonError"}},
        {std::make_exception_ptr(JournalError::makeStorage(5)),
         {static_cast<std::int64_t>(JournalError::makeStorage(5).caseIndex()), "internal",
          "SorvantiJournal.JournalError"}},
        {std::make_exception_ptr(CancellationError()), {0, "internal", "SorvantiSupport.CancellationError"}},
        {std::make_exception_ptr(std::runtime_error("x")), {0, "internal", "std.exception"}},
    };
    for (const Row& row : rows) EXPECT_EQ(describeError(row.error), row.expected) << row.expected.type;
}

}  // namespace
}  // namespace sorvanti
