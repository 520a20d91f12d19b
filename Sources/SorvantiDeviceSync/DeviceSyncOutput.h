#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "SorvantiSupport/Json.h"

namespace sorvanti {

// The two forms in which SorvantiDeviceSync prints a result document; both compact.
//   plain   "/" escaped as "\/" (keys happen to be sorted too; readers must not rely on it)
//   sorted  keys sorted at every level, "/" as is
enum class OutputProfile { plain, sorted };

// The document's bytes in `profile`, without a line feed. Throws JsonError (a non-finite
// number, invalid UTF-8).
std::string printedDocument(const JsonValue& document, OutputProfile profile);

// How the diagnostics line describes an error. The program's own errors give domain
// "internal", the case position and "<Module>.<Type>"; errors standing for the platform's give
// its domain: errno-carrying file errors "NSPOSIXErrorDomain" with the errno, transfer failures
// "NSURLErrorDomain" with libcurl's code, JSON decoding "NSCocoaErrorDomain" with 4864 (4866
// for a value the writer refuses).
struct ErrorDescription {
    std::int64_t code = 0;
    std::string domain;
    std::string type;

    bool operator==(const ErrorDescription&) const = default;

    // {"code","domain","type"}, sorted.
    JsonValue json() const;
};

// The description of `error` (a null pointer describes as an unknown internal error).
ErrorDescription describeError(const std::exception_ptr& error);

// What the failure report writes for `error` and with which exit status. `arguments` are the
// process arguments after the diagnostics flag.
struct FailureReport {
    // Each line with its line feed, written one write each.
    std::vector<std::string> lines;
    int exitStatus = 1;
};

// Decides the failure lines, first rule first: an InstallationError gives only
// "installation_preparation_<case>" (status 1); the two uncertain CompactPreparationFailure
// cases give their "..._inspect_before_retry" line (status 2); anything else
// "device_sync_failed" (status 1), followed with the diagnostics flag by the collection reason
// line when the first argument is "--collect-journal" or "--watch-journals", else by the error
// description line. Pure.
FailureReport failureReport(const std::exception_ptr& error, const std::vector<std::string>& arguments,
                            bool diagnostics, bool cancellationRequested);

}  // namespace sorvanti
