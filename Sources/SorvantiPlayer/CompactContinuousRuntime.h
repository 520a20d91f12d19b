#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SorvantiAudio/Output/HeadphoneRouteMonitor.h"
#include "SorvantiJournal/AsyncEventJournal.h"
#include "SorvantiPlaybackLogging/PlaybackJournalBridge.h"
#include "SorvantiPlayer/CompactRuntimeHealth.h"
#include "SorvantiPlayer/CompactRuntimePlayback.h"
#include "SorvantiPlayer/CompactStartup.h"
#include "SorvantiPlayer/LatestHealthWriter.h"
#include "SorvantiPlayer/PlayerConfiguration.h"
#include "SorvantiPlayer/PlayerPolling.h"
#include "SorvantiPlayer/PlayerRuntime.h"
#include "SorvantiPlayer/PlayerSignals.h"

namespace sorvanti {

// The offline compact runtime: plays the compact-complete release that the device sync program
// prepared in the configuration's inbox on the headphone jack, muted or as an audible trial,
// for a bounded time; or, without a duration, only qualifies the release and writes
// "inspection.json". It journals the song evidence in root/"journal" and the chime ledger in
// root/"chime-journal", writes its health every 5 s, binds its root to one configuration and
// one release ("compact-runtime-identity.json") and ends with an ordered, bounded shutdown
// that writes "last-run.json". It never talks to the server.
//
// Threads: built and run on the main thread, which does all the polling; the start-up job,
// the health writer, the journal, the route monitor, the producer and the chime workers run on
// their own queues and are only polled. A runtime runs once.
class CompactContinuousRuntime final : public PlayerRuntime {
public:
    using PlaybackFactory = std::function<std::unique_ptr<CompactRuntimePlayback>(CompactPlaybackRequest)>;

    // What the program takes from its surroundings; tests replace them. Empty members take the
    // program's defaults: the system clock and sleep, loading the configuration's inbox, the
    // headphone inspection of the process-wide hardware, the compact calendar player, the
    // process ID.
    struct Seams {
        std::optional<PlayerPolling> polling;
        CompactStartup::Qualify qualify;
        HeadphoneRouteMonitor::Inspect inspect;
        PlaybackFactory playback;
        std::optional<std::int32_t> pid;
    };

    static constexpr double startupSeconds = CompactStartup::deadlineSeconds;
    static constexpr double maximumTrialSeconds = 300;
    static constexpr double healthPeriod = 5;
    static constexpr double drainSeconds = 15;
    static constexpr double writerSeconds = 5;
    static constexpr double activeSleep = 0.005;
    static constexpr double waitingSleep = 0.05;
    static constexpr std::int64_t sampleRate = 48000;

    // Makes sure the root is a private directory holding only the compact runtime's names
    // (checkCompactRuntimeRoot). Throws PlayerFailure "compact_requires_separate_runtime",
    // "unsafe_directory", and directory and listing errors unchanged. The configuration must be
    // validated; the signals must outlive the runtime.
    CompactContinuousRuntime(PlayerConfiguration configuration, PlayerSignals& signals, Seams seams = {});
    ~CompactContinuousRuntime() override;

    // Without `seconds`: qualifies the release, binds the root and writes "inspection.json"
    // (the "--compact-inspect" mode; `inspect` is not used). With `seconds`: plays until the
    // duration passes, a stop is requested or a pass fails, then shuts down. Returns normally
    // only after an inspection or a clean, fully drained stop; otherwise throws PlayerFailure
    // with the stop reason ("signal", "duration" or the failure's code). Qualification, binding
    // and document errors before playback exists pass through unchanged.
    void run(std::optional<double> seconds, bool inspect = false) override;

    // The record of the runtime's state now.
    CompactRuntimeHealth health(const std::string& phase, std::optional<std::string> reason = std::nullopt,
                                std::optional<bool> drained = std::nullopt) const;

    const UUID& runID() const { return runID_; }
    const std::filesystem::path& root() const { return root_; }

private:
    // Builds the journal, the headphone gate, the player and the health writer, and starts.
    void buildPlayback();
    // The loop; returns the stop reason ("signal", "duration"); a failing pass throws.
    std::string loop(double seconds);
    // Returns true when the run drained.
    bool shutDown(const std::string& reason);
    bool drainedNow();
    std::unique_ptr<BufferedAudioSession> makeSession(const PlaybackExtent& extent,
                                                      BufferedAudioSession::AvailableProducer producer);

    PlayerConfiguration config_;
    PlayerSignals& signals_;
    std::filesystem::path root_;
    UUID runID_;
    PlayerPolling polling_;
    Seams seams_;
    std::optional<PreparedCompactCompleteRelease> release_;
    std::optional<CompactAuditionLevel> auditionLevel_;
    // Before every other holder of the journal, so that it goes last.
    OwnedEventJournal songJournal_;
    std::shared_ptr<PlaybackJournalBridge> journal_;
    std::shared_ptr<HeadphoneOutputAdmission> headphone_;
    std::unique_ptr<CompactRuntimePlayback> player_;
    std::unique_ptr<LatestHealthWriter<CompactRuntimeHealth>> writer_;
    double start_ = 0;
    bool ran_ = false;
};

}  // namespace sorvanti
