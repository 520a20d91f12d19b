#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"

namespace sorvanti::fixtures {

// Every stored event of a journal directory, in sequence order, read through an open of its own
// (the journal must be closed elsewhere). Throws the journal's errors.
std::vector<JournalEvent> readJournalEvents(const std::filesystem::path& directory, const JournalIdentity& identity);

// One completed chime of the chime ledger and where the recording holds it.
struct RecordedChime {
    std::string label;              // "<localDate> <second of day>" of the occurrence
    std::int64_t fadeStartFrame = 0;  // output frame where the background fade-out began (ledger)
    std::int64_t clipStartFrame = 0;  // output frame of the clip's first frame: fade start + fade-out
    std::int64_t clipFrames = 0;
    std::int64_t recordingFrame = 0;  // recording frame of clipStartFrame
    // Shape similarity (cosine, 1 = same up to gain) of the recording and the decoded clip at
    // recordingFrame, and the best of the neighbouring alignments (shifts of 1 ... 32 frames).
    double similarity = 0;
    double bestNeighbourSimilarity = 0;
    std::int64_t bestShift = 0;  // recording frame of the best alignment minus recordingFrame
};

// What checkChimeRecording found; `failures` is empty when the recording holds every completed
// chime at its exact frame.
struct ChimeRecordingReport {
    std::int64_t recordingFrames = 0;
    std::int64_t recordingOffset = -1;  // recording frame of output frame 0; -1: unknown
    std::vector<RecordedChime> chimes;
    std::vector<std::string> failures;

    bool passed() const { return failures.empty() && !chimes.empty(); }
    // A few lines for people: the offset, each chime's frames and similarity, the failures.
    std::string describe() const;
};

// Checks a compact runtime's recording against its chime ledger: each completed chime's clip
// must sit in the recording exactly at the ledger's fade start plus its fade-out, mapped to the
// recording through the output's frame 0.
//
// The mapping: the simulated device records every frame it renders from its first cycle on and
// writes, in "<recording>.starts", the recording frame at which each player node began to play:
// that node's player time 0, which is the output frame 0 the journals count from. The check
// wants exactly one start (a run whose output restarted has no single mapping) and silence
// before it.
//
// The clip is decoded from "<inbox>/prepared/<releaseID>/chimes/assets/<source>/source.mp3" as
// playback decodes it; the comparison uses L + R, so a mono or stereo rendering and any gain
// compare alike. The frame before the clip must be silent (the fade-out lands on zero) when the
// chime fades the background out. Reads the chime ledger from "<root>/chime-journal". Throws the
// journal's, decoder's and recording reader's errors.
ChimeRecordingReport checkChimeRecording(const std::filesystem::path& root, const std::filesystem::path& inbox,
                                         const JournalIdentity& identity, const std::filesystem::path& recording);

}  // namespace sorvanti::fixtures
