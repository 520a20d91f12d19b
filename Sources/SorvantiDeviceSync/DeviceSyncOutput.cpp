/*
 * Turns a result document or a caught exception into the text and exit status of the program,
 * without writing anything itself. Errors arrive as exception pointers and are rethrown locally so
 * that the catch handlers can sort them by type, which makes the order of the handlers part of the
 * behaviour. failureReport() picks the failure lines and the status, and calls describeError()
 * when diagnostics ask for a general description. A failure while building the diagnostics never
 * replaces the original failure line.
 */
#include "SorvantiDeviceSync/DeviceSyncOutput.h"

#include <filesystem>
#include <system_error>

#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Deployment/CompactPreparationFailure.h"
#include "SorvantiDelivery/Installation/InstallationError.h"
#include "SorvantiDelivery/Transport/TransferError.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

constexpr const char* posixDomain = "NSPOSIXErrorDomain";
constexpr const char* urlDomain = "NSURLErrorDomain";
constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
constexpr const char* internalDomain = "internal";
// The platform's codes for data that cannot be decoded, and for a value that cannot be encoded.
constexpr std::int64_t decodingFailedCode = 4864;
constexpr std::int64_t encodingFailedCode = 4866;

// Without a module name the bare type is used, so that no text starts with a dot.
std::string qualifiedName(const Error& error) {
    const std::string module = error.moduleName();
    return module.empty() ? error.typeName() : module + "." + error.typeName();
}

}  // namespace

// The profile changes nothing but the slashes here: "a/b" is written as "a\/b" in plain and stays
// "a/b" in sorted.
std::string printedDocument(const JsonValue& document, OutputProfile profile) {
    return writeJson(document, JsonStyle::compact,
                     profile == OutputProfile::plain ? JsonSlashes::escaped : JsonSlashes::raw);
}

JsonValue ErrorDescription::json() const {
    JsonValue document = JsonValue::object();
    document["code"] = code;
    document["domain"] = domain;
    document["type"] = type;
    return document;
}

ErrorDescription describeError(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined behaviour, so it is answered before the try.
    if (!error) return {0, internalDomain, "unknown"};
    try {
        // Handlers are tried from top to bottom, so derived types must stay above their bases:
        // TransferError and JsonError above Error, filesystem_error above system_error. Moved
        // below, they would lose their own domain and code.
        std::rethrow_exception(error);
    } catch (const TransferError& failure) {
        return {failure.code(), urlDomain, qualifiedName(failure)};
    } catch (const JsonError& failure) {
        // nonFinite is the one case counted as an encoding failure, giving 4866; each other
        // JsonError case gives 4864.
        const bool encoding = failure.errorCase() == JsonError::Case::nonFinite;
        return {encoding ? encodingFailedCode : decodingFailedCode, cocoaDomain, qualifiedName(failure)};
    } catch (const Error& failure) {
        // The code is the position of the case in its list, so reordering an error's cases changes
        // the printed codes.
        return {static_cast<std::int64_t>(failure.caseIndex()), internalDomain, qualifiedName(failure)};
    } catch (const posix::PosixError& failure) {
        return {failure.errorNumber(), posixDomain, "SorvantiSupport.PosixError"};
    } catch (const std::filesystem::filesystem_error& failure) {
        return {failure.code().value(), posixDomain, "std.filesystem.filesystem_error"};
    } catch (const std::system_error& failure) {
        const std::error_category& category = failure.code().category();
        // Values of these two categories are reported as errno numbers. Other categories number
        // their errors in their own way, so their values go out under the internal domain.
        if (category == std::generic_category() || category == std::system_category()) {
            return {failure.code().value(), posixDomain, "std.system_error"};
        }
        return {failure.code().value(), internalDomain, "std.system_error"};
    } catch (const CancellationError&) {
        return {0, internalDomain, "SorvantiSupport.CancellationError"};
    } catch (const std::bad_alloc&) {
        return {0, internalDomain, "std.bad_alloc"};
    } catch (...) {
        // Also takes thrown objects that do not derive from std::exception, under the same type
        // text.
        return {0, internalDomain, "std.exception"};
    }
}

FailureReport failureReport(const std::exception_ptr& error, const std::vector<std::string>& arguments,
                            bool diagnostics, bool cancellationRequested) {
    try {
        // A null pointer throws nothing and ends at the general failure line with status 1.
        if (error) std::rethrow_exception(error);
    } catch (const InstallationError& failure) {
        return {{"installation_preparation_" + failure.caseName() + "\n"}, 1};
    } catch (const CompactPreparationFailure& failure) {
        // Only the two uncertain cases return from this handler. Any other case leaves it and gets
        // the general line below, with diagnostics if asked for.
        if (failure == CompactPreparationFailure::Case::publicationUncertain) {
            return {{"compact_preparation_publication_uncertain_inspect_before_retry\n"}, 2};
        }
        if (failure == CompactPreparationFailure::Case::selectionUncertain) {
            return {{"compact_preparation_selection_uncertain_inspect_before_retry\n"}, 2};
        }
    } catch (...) {
    }
    FailureReport report{{"device_sync_failed\n"}, 1};
    // The specific lines above have already returned, so the flag adds nothing to them.
    if (!diagnostics) return report;
    const bool collectionCommand =
        !arguments.empty() && (arguments.front() == "--collect-journal" || arguments.front() == "--watch-journals");
    try {
        JsonValue line = JsonValue::object();
        // Collection commands print the single key "collectionReason" in place of code, domain and
        // type.
        if (collectionCommand) {
            line["collectionReason"] = JournalCollectionReason::classify(error, cancellationRequested).caseName();
        } else {
            line = describeError(error).json();
        }
        report.lines.push_back(writeJson(line));
        report.lines.push_back("\n");
    } catch (...) {
        // A line that cannot be written is left out; the failure line stands alone.
    }
    return report;
}

}  // namespace sorvanti
