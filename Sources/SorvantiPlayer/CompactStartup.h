#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "SorvantiAudio/Output/CompactAuditionLevel.h"
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerPolling.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/SerialQueue.h"

namespace sorvanti {

// What the compact start-up found: the verified release and its quiet audition level.
struct QualifiedCompactStartup {
    PreparedCompactCompleteRelease release;
    CompactAuditionLevel audition;
};

// The compact runtime's background qualification: one job on its own serial queue
// ("sorvanti.compact-startup") whose result, or first error, is published once under a lock and
// only polled by the owner. Loading and verifying a release hashes and decodes every file, so
// it never runs on the loop thread.
//
// The job may outlive its owner: destroying the object never waits for a job that is still
// running. Its thread is abandoned and ends on its own, holding only the shared result, so a
// job stuck at the deadline cannot hold up the process's exit. The job's token is cancelled
// then, so a verification it runs stops between files instead of keeping the workers busy.
class CompactStartup {
public:
    using Qualify = std::function<QualifiedCompactStartup(const CancelToken&)>;

    static constexpr std::string_view queueLabel = "sorvanti.compact-startup";
    // How long the owner waits for the result, in seconds of uptime.
    static constexpr double deadlineSeconds = 120;

    // Starts `qualify` at once on the queue. Throws std::system_error when the thread cannot
    // be started.
    explicit CompactStartup(Qualify qualify);
    ~CompactStartup();
    CompactStartup(const CompactStartup&) = delete;
    CompactStartup& operator=(const CompactStartup&) = delete;

    // The default job for a configuration: PreparedCompactCompleteDownload::load from the
    // inbox with the configuration's hotel, device and server, then the release's
    // quietAuditionLevel(). Their errors are the job's result (CancellationError once abandoned).
    static Qualify loadingInbox(const PlayerConfiguration& configuration);

    // True once the job has published. Any thread.
    bool finished() const;

    // Polls every 0.01 s until the job has published, at most `deadlineSeconds` from the call,
    // and returns its result or rethrows its error unchanged. Throws PlayerFailure
    // "compact_worker_deadline" when the deadline passes first (the job is left running).
    // The owner's thread.
    QualifiedCompactStartup await(const PlayerPolling& polling, double seconds = deadlineSeconds) const;

private:
    struct State {
        mutable std::mutex lock;
        std::optional<std::variant<QualifiedCompactStartup, std::exception_ptr>> value;
    };

    std::shared_ptr<State> state_;
    CancelSource cancel_;
    SerialQueue queue_;
};

}  // namespace sorvanti
