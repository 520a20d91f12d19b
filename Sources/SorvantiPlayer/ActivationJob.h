#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiAudio/Output/AudioPlaybackEvidenceSink.h"
#include "SorvantiCore/PlaybackClockObservation.h"
#include "SorvantiDelivery/Deployment/CompactActivation.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlaybackLogging/OneShotWorker.h"

namespace sorvanti {

// The bytes of "activation.json" for `activation`: compact JSON, keys sorted, "/" unescaped,
// UUIDs in upper case, no trailing line feed, so the same activation always gives the same
// bytes. Throws JsonError. Pure; any thread.
std::string encodedActivation(const CompactDeploymentActivation& activation);

// What a playing deployment has shown of its output so far.
struct HeardOutput {
    CompactDeploymentRecord record;
    UUID runID;
    std::optional<AudioEvidenceOutput> output{};
    std::optional<PlaybackClockObservation> clock{};
    // The programme's start-up fade.
    std::int64_t startupFadeFrames = 0;
    // The lifecycle's attention text; while there is one the deployment is not activated.
    std::optional<std::string> attention{};
    std::optional<PlayerOutputPolicy> outputPolicy{};
};

// The activation record of a deployment heard on its own output past the start-up fade: the
// clock of the observed output's epoch at a frame beyond the output's first frame plus the fade
// (equal is not enough). None otherwise, also while the lifecycle reports an attention or when
// the observation's wall time has no calendar text. Output mode "audio" only for the policy
// headphoneJack. Pure.
std::optional<CompactDeploymentActivation> heardActivation(const HeardOutput& heard);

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
