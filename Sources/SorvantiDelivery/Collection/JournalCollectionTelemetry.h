#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "SorvantiDelivery/Collection/JournalCollectionDiagnostics.h"
#include "SorvantiSupport/FileLock.h"

namespace sorvanti {

// Turns the collection worker's diagnostics into the value of the request header
// "X-Sorvanti-Journal-Diagnostics" and keeps the server's verdict on it.
//
// Reports are numbered by a run generation and a sequence within the run. The first header
// reserves the run: it binds the telemetry directory to the credential's identity in
// "generation.json", takes the stored run plus one (1 for a new directory) and holds
// "telemetry.lock" from then until the object is destroyed, so that no other object, in this
// process or another, numbers reports in the directory meanwhile. A failed reservation is tried
// again by the next header.
//
// Delivery states: "notSent" (no header built yet), "pending" (a header was handed out and no
// verdict recorded since), "localDeferred" (the last header could not be built), the server's
// "accepted", "stale", "conflict", "rejected", "deferred", or "unsupported" (a reply without one
// of those verdicts).
//
// Threads: any thread may call anything; header() calls are serialised by their own mutex and
// deliveryState() never waits for one. Not copyable.
class JournalCollectionTelemetry {
public:
    // Most bytes of a report's JSON; its base64 text is then at most 5464 characters.
    static constexpr std::size_t reportLimit = 4096;

    // Keeps the paths; touches no file.
    JournalCollectionTelemetry(std::filesystem::path credentialURL, std::filesystem::path directory);
    JournalCollectionTelemetry(const JournalCollectionTelemetry&) = delete;
    JournalCollectionTelemetry& operator=(const JournalCollectionTelemetry&) = delete;

    // The header value for `snapshot` at monotonic `uptime`: the next report of the run as
    // base64 of its compact JSON, and the state "pending". None, and the state "localDeferred",
    // when the run cannot be reserved, the sequence is exhausted, or the report does not encode
    // or is over 4096 bytes (its sequence is used up all the same). Never throws.
    std::optional<std::string> header(const JournalCollectionDiagnostics& snapshot, double uptime);

    // Records the verdict of a reply to a poll that carried the header: its
    // "journalDiagnosticsDelivery" text when it is one of the five verdicts, else "unsupported"
    // (also for a body that is not a JSON object). Never throws.
    void received(std::span<const std::uint8_t> body);

    std::string deliveryState() const;

    const std::filesystem::path& credentialURL() const noexcept { return credentialURL_; }
    const std::filesystem::path& root() const noexcept { return root_; }

private:
    void reserve();
    void setDelivery(std::string state);

    const std::filesystem::path credentialURL_;
    const std::filesystem::path root_;
    mutable std::mutex lock_;  // guards delivery_
    std::mutex workerLock_;    // serialises header(), reservation included
    std::optional<FileLock> descriptor_;
    std::int64_t run_ = 0;
    std::int64_t sequence_ = 0;
    std::string delivery_ = "notSent";
};

}  // namespace sorvanti
