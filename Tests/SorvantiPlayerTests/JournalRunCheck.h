#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "SorvantiJournal/EventJournal.h"
#include "SorvantiSupport/Sqlite.h"

// What a run left in its song journal, read back after the player ended, and the checks that
// nothing of it was lost or written twice.
namespace sorvanti::testing {

// The track events stored after `afterSequence`, in sequence order, read through an open of its
// own (the player must have ended). Throws the journal's errors.
inline std::vector<JournalEvent> storedTrackEvents(const std::filesystem::path& journal,
                                                   const JournalIdentity& identity, std::int64_t afterSequence = 0) {
    EventJournal reader(journal, identity, JournalLimits(1000000, 1073741824, 2147483648, 0));
    std::vector<JournalEvent> events;
    for (;;) {
        const std::vector<StoredJournalEvent> page = reader.read(afterSequence, 128, false);
        if (page.empty()) break;
        for (const StoredJournalEvent& stored : page) {
            const JournalEventKind kind = stored.event.kind;
            if (kind == JournalEventKind::trackStarted || kind == JournalEventKind::trackEnded ||
                kind == JournalEventKind::trackInterrupted || kind == JournalEventKind::trackPaused ||
                kind == JournalEventKind::trackResumed) {
                events.push_back(stored.event);
            }
        }
        afterSequence = page.back().sequence;
    }
    return events;
}

// Where a lane's track events stop telling one unbroken story, in sequence order per output:
// the first event starts a track; a started or resumed track is next ended, interrupted or paused
// at the same or a later frame; a paused one is resumed; the track after an end or interruption
// starts at its frame. An event lost, or written twice, breaks the chain. Empty when whole.
inline std::vector<std::string> trackChainBreaks(const std::vector<JournalEvent>& events) {
    using Kind = JournalEventKind;
    std::vector<std::string> breaks;
    std::map<std::pair<std::string, int>, const JournalEvent*> previous;
    for (std::size_t index = 0; index < events.size(); ++index) {
        const JournalEvent& event = events[index];
        const std::string epoch = event.outputEpoch ? event.outputEpoch->uppercaseString() : "";
        const auto key = std::make_pair(epoch, event.lane ? static_cast<int>(*event.lane) : -1);
        const JournalEvent* before = previous[key];
        previous[key] = &event;
        const std::int64_t frame = event.frame.value_or(-1);
        bool continues = false;
        if (!before) {
            continues = event.kind == Kind::trackStarted;
        } else {
            const std::int64_t last = before->frame.value_or(-1);
            const bool sameTrack = event.assetID == before->assetID;
            switch (before->kind) {
                case Kind::trackStarted:
                case Kind::trackResumed:
                    continues = sameTrack && frame >= last &&
                                (event.kind == Kind::trackEnded || event.kind == Kind::trackInterrupted ||
                                 event.kind == Kind::trackPaused);
                    break;
                case Kind::trackPaused:
                    continues = sameTrack && frame >= last && event.kind == Kind::trackResumed;
                    break;
                case Kind::trackEnded:
                case Kind::trackInterrupted:
                    continues = frame == last && event.kind == Kind::trackStarted;
                    break;
                default:
                    break;
            }
        }
        if (!continues) {
            std::ostringstream text;
            text << "event " << index << " (" << toText(event.kind) << " at " << frame << ")";
            if (before) text << " after " << toText(before->kind) << " at " << before->frame.value_or(-1);
            breaks.push_back(text.str());
        }
    }
    return breaks;
}

// A run's track events, each boundary once, against a playlist of `assets` in turn, tracks of
// `trackFrames` frames: the first track starts at frame 0, each later one where the one before
// ended, one track length on. A run that stopped exactly on a boundary has that track's end and
// not yet the next start. None lies past `observedThroughFrame` (a start needs a frame played
// after it); the next one missing was due no more than half a second (at 48 kHz) before it,
// since the output clock's last accepted reading may lag the player's. With `runID`, every
// track started in that run.
inline void expectTracksInTurn(const std::vector<JournalEvent>& events, const std::vector<std::string>& assets,
                               std::int64_t trackFrames, std::int64_t observedThroughFrame,
                               const std::optional<UUID>& runID = std::nullopt) {
    constexpr std::int64_t lag = 24000;
    ASSERT_FALSE(events.empty());
    for (std::size_t index = 0; index < events.size(); ++index) {
        const JournalEvent& event = events[index];
        const auto track = static_cast<std::int64_t>(index / 2);
        if (index % 2 == 0) {
            EXPECT_EQ(event.kind, JournalEventKind::trackStarted) << index;
            EXPECT_EQ(event.frame, track * trackFrames) << index;
            EXPECT_EQ(event.assetID, assets[static_cast<std::size_t>(track) % assets.size()]) << index;
            if (runID) {
                EXPECT_EQ(event.runID, *runID) << index;
            }
        } else {
            EXPECT_EQ(event.kind, JournalEventKind::trackEnded) << index;
            EXPECT_EQ(event.frame, (track + 1) * trackFrames) << index;
        }
    }
    const bool endedLast = events.size() % 2 == 0;
    const std::int64_t last = static_cast<std::int64_t>(events.size() / 2) * trackFrames;
    if (endedLast) {
        EXPECT_LE(last, observedThroughFrame) << "an end past the observed frame";
        EXPECT_GE(last, observedThroughFrame - lag) << "the next start missing";
    } else {
        EXPECT_LT(last, observedThroughFrame) << "a start past the observed frame";
        EXPECT_GT(last + trackFrames, observedThroughFrame - lag) << "the next end missing";
    }
}

// Rows of a journal database, read through a connection of its own; 0 while the player has not
// yet made the file a journal.
inline std::int64_t storedRows(const std::filesystem::path& database) {
    if (!std::filesystem::exists(database)) return 0;
    try {
        auto connection = SqliteConnection::open(database.string(), SqliteConnection::Mode::readOnly);
        connection.setBusyTimeout(10000);
        return connection.queryInt64("SELECT count(*) FROM events");
    } catch (const SqliteError&) {
        return 0;
    }
}

// A read transaction of another process on a journal database, as a slow query or a copy holds
// it: BEGIN and a first read take SQLite's shared lock, which keeps the player's commits waiting
// until end(). The reader itself waits out a commit under way when it begins.
class HeldRead {
public:
    explicit HeldRead(const std::filesystem::path& database)
        : connection_(SqliteConnection::open(database.string(), SqliteConnection::Mode::readOnly)) {
        connection_.setBusyTimeout(10000);
        connection_.exec("BEGIN");
        rows_ = connection_.queryInt64("SELECT count(*) FROM events");
    }
    ~HeldRead() { end(); }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

    // Rows the transaction saw when it began.
    std::int64_t rows() const { return rows_; }
    void end() {
        if (ended_) return;
        ended_ = true;
        connection_.exec("COMMIT");
    }

private:
    SqliteConnection connection_;
    std::int64_t rows_ = 0;
    bool ended_ = false;
};

}  // namespace sorvanti::testing
