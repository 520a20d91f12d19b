/*
 * Checks when chimes collide with each other or with schedule changes on a day that wraps around
 * at midnight. Each table row gives schedule frames and chimes; a helper reserves the chimes in
 * turn and reports the first one refused. Positions are counted at 48000 frames a second, and many
 * rows come in pairs one frame apart to fix the exact edges.
 */
#include <gtest/gtest.h>

#include <vector>

#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiAudio/Program/ChimeOccupancy.h"

namespace sorvanti {
namespace {

// The start is in seconds of the day and the other fields are in frames. The fade-out comes before
// the start and the fade-in after the chime, so {102, 24000, 48000, 0} occupies second 101.5 up to
// 103.
struct Chime {
    std::int64_t second;
    std::int64_t fadeOut;
    std::int64_t frames;
    std::int64_t fadeIn;
};

// Reserves every chime in order; returns the index of the first that collided, or -1.
int firstCollision(const std::vector<std::int64_t>& scheduleFrames, const std::vector<Chime>& chimes) {
    ChimeOccupancy occupancy(scheduleFrames);
    for (std::size_t i = 0; i < chimes.size(); ++i) {
        const auto& c = chimes[i];
        try {
            occupancy.reserve(ChimeSpan::of(c.second, c.fadeOut, c.frames, c.fadeIn));
        } catch (const ChimeCandidateError& e) {
            EXPECT_EQ(e, ChimeCandidateError::Case::collision);
            // The i chimes before this one were accepted, so exactly i spans must remain.
            EXPECT_EQ(occupancy.spans().size(), i);  // the refused span was not kept
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(ChimeOccupancy, CollisionTable) {
    const std::int64_t second = 48000;
    struct Case {
        const char* name;
        std::vector<std::int64_t> scheduleFrames;
        std::vector<Chime> chimes;
        // Index into `chimes` of the one refused, or -1 when all fit.
        int collidingChime;
    };
    // A span includes its first frame but not its end: one starting on a schedule change collides,
    // one ending there doesn't. Fades count too. From second 100, 48000 frames and a fade-in of
    // 24000 end at 101.5, just where a fade-out of 24000 before second 102 begins; one more frame
    // overlaps. Past midnight, two seconds from 86399 also cover second 0 to 1. Rows about other
    // rules put the schedule change where it can't interfere.
    const std::vector<Case> cases = {
        {"disjoint chimes", {0}, {{3600, 4800, second, 4800}, {7200, 4800, second, 4800}}, -1},
        {"last second of the day runs into a chime at midnight of the next day",
         {43200 * second},
         {{86399, 0, 2 * second, 0}, {0, 0, second, 0}},
         1},
        {"same pair without the spill past midnight", {43200 * second}, {{86398, 0, 2 * second, 0}, {0, 0, second, 0}}, -1},
        {"chime at midnight whose fade-out reaches into the previous day",
         {43200 * second},
         {{86399, 0, second - 100, 0}, {0, 200, second, 0}},
         1},
        {"starts exactly at a schedule change, no fades", {3600 * second}, {{3600, 0, second, 0}}, 0},
        {"starts exactly at a schedule change, with fades", {3600 * second}, {{3600, 9600, second, 9600}}, 0},
        {"span ends exactly at a schedule change", {3600 * second}, {{3599, 0, second / 2, second / 2}}, -1},
        {"span ends one frame after a schedule change", {3600 * second}, {{3599, 0, second / 2, second / 2 + 1}}, 0},
        {"fade-out begins exactly at a schedule change", {3600 * second}, {{3601, second, second, 0}}, 0},
        {"schedule frame 0 against a span running over midnight", {0}, {{86399, 0, second, 1}}, 0},
        {"schedule frame 0 against a span ending at midnight", {0}, {{86399, 0, second, 0}}, -1},
        {"schedule frame 0 against a fade-out before midnight", {0}, {{0, 1, second, 0}}, 0},
        {"fade-out reaching back to the previous day's last schedule change",
         {86399 * second},
         {{0, second, second, 0}},
         0},
        {"fade-out stopping one frame after the previous day's last schedule change",
         {86399 * second},
         {{0, second - 1, second, 0}},
         -1},
        {"spans that touch exactly", {0}, {{100, 0, second, 0}, {101, 0, second, 0}}, -1},
        {"spans overlapping by one frame", {0}, {{100, 0, second + 1, 0}, {101, 0, second, 0}}, 1},
        {"fade-in touching the next fade-out", {0}, {{100, 0, second, 24000}, {102, 24000, second, 0}}, -1},
        {"fade-in overlapping the next fade-out", {0}, {{100, 0, second, 24001}, {102, 24000, second, 0}}, 1},
        {"later chime listed first still overlaps", {0}, {{200, 0, second, 0}, {199, 0, second + 1, 0}}, 1},
        {"span of a whole day", {43200 * second}, {{1, 0, 86400 * second, 0}}, 0},
        {"span one frame short of a day", {}, {{1, 1, 86400 * second - 2, 0}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index matters as well as the refusal: a collision with a schedule change shows at
        // chime 0, one between two chimes only at chime 1.
        EXPECT_EQ(firstCollision(c.scheduleFrames, c.chimes), c.collidingChime);
    }
}

}  // namespace
}  // namespace sorvanti
