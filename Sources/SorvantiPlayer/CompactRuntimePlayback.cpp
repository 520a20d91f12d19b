#include "SorvantiPlayer/CompactRuntimePlayback.h"

#include "SorvantiPlaybackLogging/CompactCalendarPlayer.h"

namespace sorvanti {
namespace {

class CalendarPlayback final : public CompactRuntimePlayback {
public:
    explicit CalendarPlayback(const CompactPlaybackRequest& request)
        : player_(request.release, request.startingAt, PlaybackExtent::continuous(),
                  CompactCalendarPlayer::Journal{.directory = request.chimeJournalDirectory,
                                                 .identity = request.identity,
                                                 .runID = request.runID,
                                                 .limits = request.limits},
                  request.songEvidence, request.available, request.factory) {}

    void start(double now) override { player_.start(now); }
    void tick(double now) override { player_.tick(now); }
    void cancel() override { player_.cancel(); }
    void flushLifecycle() override { player_.lifecycle()->flush(); }
    bool workersDrained() const override { return player_.workersDrained(); }
    AsyncRecoveryState audioState() const override { return player_.audio().state(); }
    CompactAudioView audio() const override { return CompactAudioView::of(player_.audio()); }
    CompactLifecycleStatus lifecycleStatus() const override { return player_.lifecycle()->status(); }

private:
    CompactCalendarPlayer player_;
};

}  // namespace

std::unique_ptr<CompactRuntimePlayback> makeCompactCalendarPlayback(CompactPlaybackRequest request) {
    return std::make_unique<CalendarPlayback>(request);
}

}  // namespace sorvanti
