#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiDelivery/Deployment/CompactActivation.h"
#include "SorvantiPlaybackLogging/OneShotWorker.h"

namespace sorvanti {

// The bytes of "activation.json" for `activation`: compact JSON, keys sorted, "/" unescaped,
// UUIDs in upper case, no trailing line feed, so the same activation always gives the same
// bytes. Throws JsonError. Pure; any thread.
std::string encodedActivation(const CompactDeploymentActivation& activation);

// Writes `activation` to `path` so that a crash leaves the previous complete record or the new
// one: an exclusive private (0600) temporary ".activation-<UUID>" beside it, written whole,
// fsynced, renamed over `path`, then the directory fsynced. The temporary is removed on every
// path (nothing is left once the rename happened). Throws JsonError (encoding) or PlayerFailure
// "activation_open", "activation_write", "activation_flush", "activation_publish" (the old record
// stays), "activation_directory" (the directory cannot be opened without following a link; the
// new record is in place, its durability unknown) or "activation_durability_uncertain" (the
// directory sync failed). Blocks on the disk; any thread.
void durableActivation(const CompactDeploymentActivation& activation, const std::filesystem::path& path);

// One durableActivation run on its own serial queue ("sorvanti.activation"), its outcome
// published for the runtime to poll. The queued work keeps the job (and the queue) alive until
// it has published, so the owner may drop the job at any time.
// Threads: make() from the owner; result() from any thread, never waiting for the write.
class ActivationJob {
public:
    static constexpr const char* queueLabel = "sorvanti.activation";

    // Empty error: the record is written.
    struct Result {
        std::exception_ptr error;
        bool succeeded() const { return !error; }
    };

    // Submits the write and returns at once. Throws std::system_error only when no thread can
    // be started.
    static std::shared_ptr<ActivationJob> make(CompactDeploymentActivation activation, std::filesystem::path path);

    // None while the write runs.
    std::optional<Result> result() const {
        return worker_.withResult([](const auto& value) { return value; });
    }

private:
    ActivationJob() = default;

    OneShotWorker<Result> worker_;
};

}  // namespace sorvanti
