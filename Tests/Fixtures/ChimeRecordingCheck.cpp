/*
 * Proves from files alone that completed chimes were rendered at the frames their ledger names.
 * The ledger's records give output frames, the ".starts" file gives the offset that turns them
 * into recording frames, and the decoded clip is then correlated with the recording there and at
 * nearby shifts. Problems in the content are collected as failures in the report, while unreadable
 * input throws. A wrong sample format or an unclear start ends the check early, since no later
 * frame number would mean anything.
 */
#include "Fixtures/ChimeRecordingCheck.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiJournal/ChimeLedgerRecord.h"
#include "SorvantiJournal/EventJournal.h"
#include "SorvantiPlatform/WavRecorder.h"

namespace sorvanti::fixtures {
namespace {

namespace fs = std::filesystem;

// Enough of the clip to tell its alignment, short enough to stay cheap in a sanitizer build.
constexpr std::int64_t comparedFrames = 9600;
// Shifts run from -32 to 32 without 0, so each chime is compared with 64 neighbouring alignments.
constexpr std::int64_t neighbourShifts = 32;
// The threshold alone cannot prove the exact frame: a 20 Hz tone at 48 kHz that is one frame off
// still scores about 0.999997. That is why the check also demands a better score than the
// neighbours have.
constexpr double sameShape = 0.99999;

// L + R of every frame of the clip as playback decodes it.
std::vector<double> decodedClip(const fs::path& inbox, const std::string& sourceSHA256) {
    std::optional<fs::path> file;
    // Release directories are visited in no particular order, and if several hold this source the
    // last one visited is used.
    for (const fs::directory_entry& release : fs::directory_iterator(inbox / "prepared")) {
        const fs::path candidate = release.path() / "chimes" / "assets" / sourceSHA256 / "source.mp3";
        if (fs::exists(candidate)) file = candidate;
    }
    if (!file) throw std::runtime_error("no chime source " + sourceSHA256 + " in " + inbox.string());
    const auto source = PlaybackMP3Pass::inspect(file->string(), sourceSHA256, PreparedMP3Asset::maximumSourceBytesLimit,
                                                 PreparedMP3Asset::maximumSecondsLimit)
                            .prepare()
                            .makeSource();
    std::vector<double> sums(static_cast<std::size_t>(source->frameCount()));
    for (std::int64_t at = 0; at < source->frameCount(); ++at) {
        const StereoFrame frame = source->frame(at);
        sums[static_cast<std::size_t>(at)] = static_cast<double>(frame.left) + static_cast<double>(frame.right);
    }
    return sums;
}

// Cosine similarity of recording[start ...] and clip[0 ...] over `count` frames; 0 when either
// is silent or the recording ends first.
double similarity(const std::vector<double>& recording, std::int64_t start, const std::vector<double>& clip,
                  std::int64_t count) {
    // Windows that leave the recording score 0 instead of reading out of range. With 20000
    // recorded frames and a count of 9600, the last start that is compared is 10400.
    if (start < 0 || start + count > static_cast<std::int64_t>(recording.size())) return 0;
    double dot = 0, recorded = 0, decoded = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const double r = recording[static_cast<std::size_t>(start + k)];
        const double c = clip[static_cast<std::size_t>(k)];
        dot += r * c;
        recorded += r * r;
        decoded += c * c;
    }
    // Dividing by both energies cancels the gain: a recording at half level has a dot product of
    // 0.5 S and energies of 0.25 S and S, giving 0.5 S / 0.5 S = 1. The test for positive energies
    // also prevents a division by zero.
    return recorded > 0 && decoded > 0 ? dot / std::sqrt(recorded * decoded) : 0;
}

}  // namespace

std::vector<JournalEvent> readJournalEvents(const fs::path& directory, const JournalIdentity& identity) {
    // The last shift needs a 64-bit operand because 2^31 does not fit in a 32-bit int.
    EventJournal journal(directory, identity, JournalLimits(1'000'000, 1 << 30, std::int64_t{1} << 31, 0));
    std::vector<JournalEvent> all;
    std::int64_t after = 0;
    // Each page starts after the last sequence of the one before, so the loop relies on read()
    // returning later events in ascending order. With 300 events the pages hold 128, 128 and 44,
    // and a fourth, empty page ends the loop.
    for (;;) {
        const std::vector<StoredJournalEvent> page = journal.read(after, 128, false);
        if (page.empty()) return all;
        for (const StoredJournalEvent& stored : page) all.push_back(stored.event);
        after = page.back().sequence;
    }
}

std::string ChimeRecordingReport::describe() const {
    std::ostringstream text;
    text << "recording: " << recordingFrames << " frames, output frame 0 at recording frame " << recordingOffset << "\n";
    for (const RecordedChime& chime : chimes) {
        text << "chime " << chime.label << ": fade-out from output frame " << chime.fadeStartFrame << ", clip at "
             << chime.clipStartFrame << " (" << chime.clipFrames << " frames) = recording frame " << chime.recordingFrame
             << ", similarity " << chime.similarity << " (best neighbour " << chime.bestNeighbourSimilarity
             << "; best alignment at " << chime.bestShift << " frames from there)\n";
    }
    if (chimes.empty()) text << "no completed chime in the ledger\n";
    for (const std::string& failure : failures) text << "FAILED: " << failure << "\n";
    return text.str();
}

ChimeRecordingReport checkChimeRecording(const fs::path& root, const fs::path& inbox, const JournalIdentity& identity,
                                         const fs::path& recording) {
    ChimeRecordingReport report;
    std::vector<ChimeLedgerRecord> completed;
    std::set<std::string> epochs;
    for (const JournalEvent& event : readJournalEvents(root / "chime-journal", identity)) {
        const ChimeLedgerRecord record = ChimeLedgerRecord::decode(event.detail);
        // Epochs are gathered from records in any state, so a restart shows even if the chime
        // reserved after it never completed.
        if (record.span) epochs.insert(record.span->epoch.uppercaseString());
        // Requiring a span here lets the loop over `completed` dereference it without another
        // test.
        if (record.state == ChimeLedgerState::completed && record.span) completed.push_back(record);
    }
    if (completed.empty()) report.failures.push_back("the chime ledger holds no completed chime");
    if (epochs.size() > 1) report.failures.push_back("the output restarted: more than one output epoch");

    const WavRecorder::Contents contents = WavRecorder::read(recording);
    if (contents.sampleRate != 48000 || contents.channels != 2) {
        report.failures.push_back("the recording is not 48 kHz stereo");
        return report;
    }
    // Samples are interleaved, left at even and right at odd indices. The sums match the L + R
    // form of decodedClip().
    std::vector<double> sums(contents.samples.size() / 2);
    for (std::size_t frame = 0; frame < sums.size(); ++frame) {
        sums[frame] = static_cast<double>(contents.samples[2 * frame]) + static_cast<double>(contents.samples[2 * frame + 1]);
    }
    report.recordingFrames = static_cast<std::int64_t>(sums.size());
    std::ifstream startsFile(recording.string() + ".starts");
    std::vector<std::int64_t> starts;
    // Reading stops at the first thing that is not a number. A missing file yields no starts and
    // so is reported below as 0 player starts.
    for (std::int64_t frame = 0; startsFile >> frame;) starts.push_back(frame);
    if (starts.size() != 1) {
        report.failures.push_back("the recording holds " + std::to_string(starts.size()) +
                                  " player starts instead of one");
        return report;
    }
    report.recordingOffset = starts.front();
    // Clamping keeps the end iterator inside the samples when the start lies beyond the recording.
    // The factor 2 below converts frames to samples, so an offset of 1024 checks the first 2048
    // samples.
    const auto silentUntil = static_cast<std::size_t>(std::clamp<std::int64_t>(report.recordingOffset, 0, report.recordingFrames));
    if (std::any_of(contents.samples.begin(), contents.samples.begin() + static_cast<std::ptrdiff_t>(2 * silentUntil),
                    [](float sample) { return sample != 0; })) {
        report.failures.push_back("the recording has sound before the player's start");
    }

    for (const ChimeLedgerRecord& record : completed) {
        const ChimeOccurrence& occurrence = record.occurrence;
        RecordedChime chime;
        chime.label = occurrence.localDate + " second " + std::to_string(occurrence.startsAtSecond);
        chime.fadeStartFrame = record.span->fadeStartFrame;
        chime.clipStartFrame = chime.fadeStartFrame + occurrence.fadeOutFrames;
        chime.clipFrames = occurrence.clipFrames;
        // With an offset of 1024, a fade start of 480000 and a fade-out of 96000, the clip starts
        // at output frame 576000 and recording frame 577024.
        chime.recordingFrame = report.recordingOffset + chime.clipStartFrame;

        const std::vector<double> clip = decodedClip(inbox, occurrence.sourceSHA256);
        if (static_cast<std::int64_t>(clip.size()) != occurrence.clipFrames) {
            report.failures.push_back(chime.label + ": the decoded clip's length differs from the ledger's");
        }
        // A clip shorter than comparedFrames is compared over its whole length, which keeps
        // similarity() within the clip.
        const std::int64_t count = std::min<std::int64_t>(comparedFrames, static_cast<std::int64_t>(clip.size()));
        chime.similarity = similarity(sums, chime.recordingFrame, clip, count);
        double best = chime.similarity;
        for (std::int64_t shift = -neighbourShifts; shift <= neighbourShifts; ++shift) {
            if (shift == 0) continue;
            const double value = similarity(sums, chime.recordingFrame + shift, clip, count);
            chime.bestNeighbourSimilarity = std::max(chime.bestNeighbourSimilarity, value);
            // Only a strictly better score moves bestShift, so it stays 0 when a neighbour merely
            // ties.
            if (value > best) {
                best = value;
                chime.bestShift = shift;
            }
        }
        // The condition is negated as a whole so that a NaN score fails too. A tie with a
        // neighbour also fails, because the position would then be ambiguous.
        if (!(chime.similarity >= sameShape && chime.similarity > chime.bestNeighbourSimilarity)) {
            report.failures.push_back(chime.label + ": the recording does not hold the clip at recording frame " +
                                      std::to_string(chime.recordingFrame));
        }
        const auto before = static_cast<std::size_t>(chime.recordingFrame - 1);
        // The `< 1` test must come first: for recording frame 0, `before` has wrapped to a huge
        // index. The channels are tested separately because 0.5 and -0.5 would cancel out in
        // `sums`.
        if (occurrence.fadeOutFrames > 0 &&
            (chime.recordingFrame < 1 || before >= sums.size() || contents.samples[2 * before] != 0 ||
             contents.samples[2 * before + 1] != 0)) {
            report.failures.push_back(chime.label + ": the frame before the clip is not silent");
        }
        // Chimes that failed are added as well, so describe() can show their numbers beside the
        // failures.
        report.chimes.push_back(chime);
    }
    return report;
}

}  // namespace sorvanti::fixtures
