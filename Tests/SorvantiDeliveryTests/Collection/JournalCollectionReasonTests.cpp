/*
 * Pins the mapping from failures to the reasons that journal collection reports. A failure enters
 * as an HTTP status through http(), or as a captured exception through classify(), and both give
 * an object whose errorCase() is compared with the expected case. classify() also takes a flag
 * saying whether a stop was asked for, and that flag decides how a cancellation is read. The last
 * test covers the text form, where caseName() and caseNamed() convert between a case and its name.
 * The tests are tables, so a new status or error kind is covered by adding a row.
 */
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"

#include <cerrno>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiJournal/JournalError.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti {
namespace {

using Reason = JournalCollectionReason::Case;

// The rows sit on the edges of each range. 408 and 429 are taken out of the 4xx block, which
// otherwise gives authentication or requestRejected, and 507 is taken out of the 5xx block. 499
// and 599 are the last codes of their blocks, while 600 already falls outside. Statuses such as
// 200 and 204 give invalidResponse, so a caller has to recognise success before it asks for a
// reason.
TEST(JournalCollectionReasonTests, httpStatusesMapToOneReasonEach) {
    struct Row {
        int status;
        Reason reason;
    };
    const Row rows[] = {
        {401, Reason::authentication},     {403, Reason::authentication},     {402, Reason::requestRejected},
        {404, Reason::requestRejected},    {400, Reason::requestRejected},    {499, Reason::requestRejected},
        {408, Reason::serviceUnavailable}, {429, Reason::rateLimited},        {500, Reason::serviceUnavailable},
        {503, Reason::serviceUnavailable}, {507, Reason::serverCapacity},     {599, Reason::serviceUnavailable},
        {600, Reason::invalidResponse},    {204, Reason::invalidResponse},    {200, Reason::invalidResponse},
        {302, Reason::invalidResponse},    {100, Reason::invalidResponse},    {-1, Reason::invalidResponse},
    };
    for (const Row& row : rows) {
        // The status is streamed because the rows share one assertion, so a failure could not
        // otherwise be told apart.
        EXPECT_EQ(JournalCollectionReason::http(row.status).errorCase(), row.reason) << row.status;
    }
}

// A cancellation can arrive as a reason, as a CancellationError or as a cancelled transfer, and
// the three must be treated alike. If a stop was asked for it stays a cancellation; if not, the
// work was broken off unexpectedly and counts as a transport failure.
TEST(JournalCollectionReasonTests, everyFormOfCancellationIsAStopOnlyWhenOneWasAsked) {
    const std::exception_ptr forms[] = {
        std::make_exception_ptr(JournalCollectionReason(Reason::cancelled)),
        std::make_exception_ptr(CancellationError()),
        std::make_exception_ptr(TransferError(TransferError::Case::cancelled, 42)),
    };
    // Each pointer is classified twice, so classify() must leave the captured exception usable and
    // take its answer from the flag alone.
    for (const auto& form : forms) {
        EXPECT_EQ(JournalCollectionReason::classify(form, true).errorCase(), Reason::cancelled);
        EXPECT_EQ(JournalCollectionReason::classify(form, false).errorCase(), Reason::transport);
    }
    // Other failures keep their reason whatever was asked.
    auto timedOut = std::make_exception_ptr(TransferError(TransferError::Case::timedOut, 28));
    // The stop flag is set here, yet a timeout must still be reported as transport. Otherwise a
    // real failure that coincides with a stop would be hidden.
    EXPECT_EQ(JournalCollectionReason::classify(timedOut, true).errorCase(), Reason::transport);
    auto busy = std::make_exception_ptr(JournalCollectionReason(Reason::outboxBusy));
    EXPECT_EQ(JournalCollectionReason::classify(busy, true).errorCase(), Reason::outboxBusy);
}

TEST(JournalCollectionReasonTests, thrownErrorsMapToOneReasonEach) {
    struct Row {
        const char* label;
        std::exception_ptr error;
        Reason reason;
    };
    // An extended SQLite code keeps its primary code in the low byte, so the mapping has to reduce
    // it first. 261 is 256 + 5 and therefore counts as busy, while 266 is 256 + 10 and ends as
    // sourceStorage like other I/O errors.
    auto storage = [](int code) { return std::make_exception_ptr(JournalError::makeStorage(code)); };
    auto journal = [](JournalError::Case c) { return std::make_exception_ptr(JournalError(c)); };
    auto sync = [](SyncError::Case c) { return std::make_exception_ptr(SyncError(c)); };
    // The system call is the same for each row, which leaves the errno value as the one thing that
    // can change the reason.
    auto posixError = [](int number) { return std::make_exception_ptr(posix::PosixError(posix::SystemCall::write, number)); };
    // Some rows guard the order of the checks. The two JsonError rows differ by case: a missing
    // key means bad stored data, a non-finite number does not. The std::future_errc row is a
    // std::system_error whose category is not an errno category, so its number must not be
    // compared with ENOSPC. The int 42 is not derived from std::exception and needs a catch-all.
    // The empty pointer must be tested before rethrowing, because rethrowing a null exception_ptr
    // is undefined.
    const Row rows[] = {
        {"sqlite busy", storage(5), Reason::databaseBusy},
        {"sqlite locked", storage(6), Reason::databaseBusy},
        {"sqlite busy, extended", storage(261), Reason::databaseBusy},
        {"sqlite locked, extended", storage(517), Reason::databaseBusy},
        {"sqlite full", storage(13), Reason::localCapacity},
        {"sqlite corrupt", storage(11), Reason::sourceIntegrity},
        {"sqlite not a database", storage(26), Reason::sourceIntegrity},
        {"sqlite error", storage(1), Reason::sourceStorage},
        {"sqlite I/O error, extended", storage(266), Reason::sourceStorage},
        {"journal unsafePath", journal(JournalError::Case::unsafePath), Reason::configuration},
        {"journal wrongIdentity", journal(JournalError::Case::wrongIdentity), Reason::configuration},
        {"journal capacityReached", journal(JournalError::Case::capacityReached), Reason::localCapacity},
        {"journal invalidDatabase", journal(JournalError::Case::invalidDatabase), Reason::sourceIntegrity},
        {"journal closed", journal(JournalError::Case::closed), Reason::sourceIntegrity},
        {"sync invalidInput", sync(SyncError::Case::invalidInput), Reason::configuration},
        {"sync invalidState", sync(SyncError::Case::invalidState), Reason::configuration},
        {"sync staleAssignment", sync(SyncError::Case::staleAssignment), Reason::configuration},
        {"sync transport", sync(SyncError::Case::transport), Reason::transport},
        {"sync capacity", sync(SyncError::Case::capacity), Reason::localCapacity},
        {"sync capacity, spent budget", std::make_exception_ptr(SyncError::budgetExhausted()), Reason::localCapacity},
        {"sync integrity", sync(SyncError::Case::integrity), Reason::sourceIntegrity},
        {"sync refused", sync(SyncError::Case::refused), Reason::requestRejected},
        {"connection failed", std::make_exception_ptr(TransferError(TransferError::Case::connection, 7)),
         Reason::transport},
        {"untrusted server", std::make_exception_ptr(TransferError(TransferError::Case::trust, 60)), Reason::transport},
        {"undecodable", std::make_exception_ptr(JsonError(JsonError::Case::missingKey, "receipt")),
         Reason::sourceIntegrity},
        {"unencodable", std::make_exception_ptr(JsonError(JsonError::Case::nonFinite)), Reason::unknown},
        {"ENOSPC", posixError(ENOSPC), Reason::localCapacity},
        {"ENOENT", posixError(ENOENT), Reason::sourceStorage},
        {"system ENOSPC", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())),
         Reason::localCapacity},
        {"filesystem EACCES",
         std::make_exception_ptr(std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::permission_denied))),
         Reason::sourceStorage},
        {"unrelated category",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::no_state))), Reason::unknown},
        {"foreign exception", std::make_exception_ptr(std::runtime_error("x")), Reason::unknown},
        {"not an exception", std::make_exception_ptr(42), Reason::unknown},
        {"nothing", std::exception_ptr(), Reason::unknown},
    };
    for (const Row& row : rows) {
        // No stop is asked for in this table, so the outcome depends on the error alone.
        EXPECT_EQ(JournalCollectionReason::classify(row.error, false).errorCase(), row.reason) << row.label;
    }
}

TEST(JournalCollectionReasonTests, textValuesAreTheCaseNames) {
    EXPECT_EQ(JournalCollectionReason(Reason::serverCapacity).caseName(), "serverCapacity");
    // The lookup gives an optional, so "unknown" as a real case name stays distinct from a text
    // that names no case. Matching is exact: a capital first letter or an empty text finds
    // nothing.
    EXPECT_EQ(JournalCollectionReason::caseNamed("databaseBusy"), Reason::databaseBusy);
    EXPECT_EQ(JournalCollectionReason::caseNamed("unknown"), Reason::unknown);
    EXPECT_FALSE(JournalCollectionReason::caseNamed("DatabaseBusy").has_value());
    EXPECT_FALSE(JournalCollectionReason::caseNamed("").has_value());
}

}  // namespace
}  // namespace sorvanti
