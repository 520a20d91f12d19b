#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanti {

// The commands of SorvantiDeviceSync, one per row of its command table.
enum class DeviceSyncCommand {
    download,                          // CREDENTIAL ROOT (no command word)
    pair,                              // --pair TICKET CREDENTIAL
    pairIn,                            // --pair-in TICKET CONNECTIONS
    syncCompactDeployment,             // --sync-compact-deployment CREDENTIAL ROOT
    reportCompactActivation,           // --report-compact-activation CREDENTIAL ROOT ACTIVATION
    prepareComplete,                   // --prepare-complete RELEASE CREDENTIAL ROOT
    prepareCompact,                    // --prepare-compact RELEASE CREDENTIAL ROOT
    prepareCompactComplete,            // --prepare-compact-complete RELEASE CREDENTIAL ROOT
    prepareInstallation,               // --prepare-installation CREDENTIAL INSTALLATIONS BUNDLE
    prepareInstallationAndReport,      // --prepare-installation-and-report CREDENTIAL INSTALLATIONS BUNDLE
    checkCompactAssignment,            // --check-compact-assignment CREDENTIAL ROOT RECORD
    watchJournals,                     // --watch-journals CREDENTIAL ROOT SECONDS
    collectJournal,                    // --collect-journal CREDENTIAL JOURNAL OUTBOX LANE
    verifyCompactDeployment,           // --verify-compact-deployment HOTEL DEVICE SERVER ROOT
    verifyCompactCompleteOffline,      // --verify-compact-complete-offline HOTEL DEVICE SERVER ROOT
    verifyCompactOffline,              // --verify-compact-offline HOTEL DEVICE SERVER ROOT
    verifySelectedCompactPreparation,  // --verify-selected-compact-preparation HOTEL DEVICE SERVER STORE REVISION
    selectRetainedCompactPreparation,  // --select-retained-compact-preparation HOTEL DEVICE SERVER STORE RELEASE REVISION
    pinCompactCompletePreparation,     // --pin-compact-complete-preparation HOTEL DEVICE SERVER INBOX STORE RELEASE REVISION
};

// The command word of a command ("" for the default download).
std::string_view commandWord(DeviceSyncCommand command);

// One recognised command line. `operands` are the positional arguments after the command word
// (both arguments for the default command), unchanged; `integer` is the parsed SECONDS of the
// watch or REVISION of a store command.
struct DeviceSyncRequest {
    DeviceSyncCommand command = DeviceSyncCommand::download;
    std::vector<std::string> operands;
    std::optional<std::int64_t> integer{};

    // The operand at `index` as a path: a relative text is taken relative to the current working
    // directory; "." and ".." segments and a trailing "/" are folded lexically. Nothing is
    // examined on disk. Throws std::out_of_range for a missing operand.
    std::filesystem::path path(std::size_t index) const;
    const std::string& text(std::size_t index) const { return operands.at(index); }

    bool operator==(const DeviceSyncRequest&) const = default;
};

// The process arguments after the program path, read by the dispatch rules. `arguments` are
// those left after the diagnostics flag was taken off; `request` is none for a usage failure.
struct DeviceSyncInvocation {
    bool diagnostics = false;
    std::vector<std::string> arguments;
    std::optional<DeviceSyncRequest> request{};
};

// Applies the dispatch rules in their order; the first that matches decides, and no other is
// tried. Only an exact first "--diagnostics" is the flag; every comparison is exact (letter case
// included). Pure; never throws but std::bad_alloc.
DeviceSyncInvocation parseDeviceSyncArguments(std::vector<std::string> arguments);

// A signed 64-bit decimal: an optional "+" or "-" and one or more ASCII digits, nothing else, no
// overflow. None otherwise.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

}  // namespace sorvanti
