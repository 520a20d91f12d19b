/*
 * Checks whether a replacement release may take over a chime journal: its rules are compared with
 * the occurrences already recorded for the local days around a given instant. The first tests call
 * the verification directly, registering occurrences in a journal, closing it and comparing the
 * outcome text. The later ones run the same verification as a background check on a serial queue,
 * alone and through the rolling ledger owner, and hold the queue to see the result before and
 * after publication. The journal admits one holder at a time, so each step must close it before
 * the next opens it. A last test covers building an occurrence from a candidate manifest.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/PackageFixtures.h"
#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"
#include "SorvantiPlaybackLogging/RollingChimeLedgerOwner.h"
#include "SorvantiPlaybackLoggingTests/ChimeEvidenceTestSupport.h"

namespace sorvanti {
namespace {

using namespace chimetest;
using testing::outcomeOf;
using Rules = std::vector<CompactChimeRule>;

// 2026-01-01T15:30:00Z, 00:30 on 2 January at UTC+09:00.
constexpr WallInstant newYearAfternoon = 1767281400;
const std::string conflict = "ChimeLedgerError.identityConflict";

const UUID ruleA = *UUID::parse("3c1d6f0e-5a4b-4c2d-9e8f-7a6b5c4d3e2f");
const UUID ruleB = *UUID::parse("3c1d6f0e-5a4b-4c2d-9e8f-7a6b5c4d3e30");

// A rule of hotel "hotel-1" at `second` with a 2 s fade-out, a 1 s clip and a 30 s resume fade.
CompactChimeRule rule(const UUID& id, std::int64_t second) {
    return CompactChimeRule{.id = id.lowercaseString(),
                            .label = "bell",
                            .sourceSHA256 = std::string(64, 'a'),
                            .pcmSHA256 = std::string(64, 'b'),
                            .startsAtSecond = second,
                            .fadeOutFrames = 96000,
                            .resumeFadeInFrames = 1440000,
                            .frames = 48000};
}

// The occurrence the ledger would hold for the rule on that day.
ChimeOccurrence recorded(const CompactChimeRule& rule, const std::string& localDate) {
    // The frame counts go in as fade-out, clip, resume fade, here 96000, 48000 and 1440000. That
    // differs from the order of the rule's fields, and since all three are plain numbers, a swap
    // would compile.
    return ChimeOccurrence(chimeHotel, *UUID::parse(rule.id), localDate, rule.startsAtSecond, rule.sourceSHA256,
                           rule.pcmSHA256, rule.fadeOutFrames, rule.frames, rule.resumeFadeInFrames);
}

void registerIn(const ChimeJournalFixture& files, const ChimeOccurrence& occurrence) {
    // Registration happens one hour before the fade begins. The journal is open only inside this
    // call; were it still held, the verification that follows would end in alreadyOpen.
    files.withLedger([&](ChimeExecutionLedger& ledger) {
        ledger.registerOccurrence(occurrence, occurrence.fadeStartsAt() - 3600, chimeRunID);
    });
}

std::string verifyOutcome(const ChimeJournalFixture& files, const std::string& hotelID, const Rules& rules,
                          WallInstant at) {
    // Turns the call into text: "ok" when it returns, otherwise the error's type and case, which
    // lets the table below hold successes and failures alike.
    return outcomeOf([&] {
        CompactChimeCompatibility::verify(hotelID, rules, files.directory(), files.identity(), at, files.limits());
    });
}

TEST(CompactChimeCompatibility, examinesTheLocalDayBeforeOfAndAfter) {
    using Days = std::array<std::string, 3>;
    // The instant is 00:30 local on 2 January although the UTC date is still the 1st, so the
    // middle entry shows that the day is taken at UTC+09:00.
    EXPECT_EQ(CompactChimeCompatibility::examinedLocalDates(newYearAfternoon),
              (Days{"2026-01-01", "2026-01-02", "2026-01-03"}));
    // 23:59:59 local is still the first of January.
    EXPECT_EQ(CompactChimeCompatibility::examinedLocalDates(newYearAfternoon - 1801),
              (Days{"2025-12-31", "2026-01-01", "2026-01-02"}));
    // An instant that is not a number has no local day and is refused rather than turned into some
    // date.
    EXPECT_EQ(outcomeOf([] {
                  CompactChimeCompatibility::examinedLocalDates(std::numeric_limits<double>::quiet_NaN());
              }),
              "ChimeLedgerError.invalidOccurrence");
    EXPECT_EQ(CompactChimeCompatibility::defaultLimits(), JournalLimits(100000, 67108864, 134217728, 268435456));
}

// A candidate against what the ledger holds; every row on a journal of its own.
TEST(CompactChimeCompatibility, candidateAgainstTheLedger) {
    // The candidate's yesterday chime at 23:59:50 resumes through 00:00:21 on 2 January local,
    // 2026-01-01T15:00:21Z.
    const WallInstant yesterdaysResumeEnd = 1767279621;
    struct Row {
        const char* name;
        // What is registered before the candidate is checked. Left empty, no journal exists when
        // the verification starts.
        std::vector<ChimeOccurrence> ledger;
        std::string hotelID;
        Rules candidate;
        WallInstant at;
        std::string outcome;
    };
    const CompactChimeRule noon = rule(ruleA, 43200);
    // The same rule id one minute later. An occurrence is identified by rule and day, so this
    // meets the recorded one for that day with a different content, and that is the conflict.
    const CompactChimeRule moved = rule(ruleA, 43260);
    CompactChimeRule otherPCM = noon;
    otherPCM.pcmSHA256 = std::string(64, 'c');
    CompactChimeRule notUUID = noon;
    notUUID.id = "bell-1";
    CompactChimeRule invalid = noon;
    // The seconds of a day run from 0 to 86399, so this is the first value outside.
    invalid.startsAtSecond = 86400;
    const std::string hotel = chimeHotel;
    // Yesterday counts only while its chime is still sounding or resuming. A start at 86390 plus a
    // 1 s clip and a 30 s resume fade ends at 86421, 21 s into the next day: at that instant the
    // moved rule passes, one second earlier it conflicts. The last two rows show that the hotel is
    // compared only when there is a rule to look up.
    const std::vector<Row> rows{
        {"rules as recorded", {recorded(noon, "2026-01-02")}, hotel, {noon}, newYearAfternoon, "ok"},
        {"start moved, today recorded", {recorded(noon, "2026-01-02")}, hotel, {moved}, newYearAfternoon, conflict},
        {"start moved, tomorrow recorded", {recorded(noon, "2026-01-03")}, hotel, {moved}, newYearAfternoon, conflict},
        {"start moved, only later days recorded", {recorded(noon, "2026-01-04")}, hotel, {moved}, newYearAfternoon,
         "ok"},
        {"start moved, yesterday's noon long over", {recorded(noon, "2026-01-01")}, hotel, {moved}, newYearAfternoon,
         "ok"},
        {"PCM changed, today recorded", {recorded(noon, "2026-01-02")}, hotel, {otherPCM}, newYearAfternoon, conflict},
        {"a new rule", {recorded(noon, "2026-01-02")}, hotel, {noon, rule(ruleB, 43200)}, newYearAfternoon, "ok"},
        {"yesterday's moved chime resumed through `at`", {recorded(rule(ruleA, 86380), "2026-01-01")}, hotel,
         {rule(ruleA, 86390)}, yesterdaysResumeEnd, "ok"},
        {"yesterday's moved chime still resuming at `at`", {recorded(rule(ruleA, 86380), "2026-01-01")}, hotel,
         {rule(ruleA, 86390)}, yesterdaysResumeEnd - 1, conflict},
        {"no rules", {recorded(noon, "2026-01-02")}, hotel, {}, newYearAfternoon, "ok"},
        {"a rule id that is no UUID", {}, hotel, {noon, notUUID}, newYearAfternoon, "DailyChimeFailure.invalidProgram"},
        {"a rule that makes no occurrence", {}, hotel, {invalid}, newYearAfternoon, "ChimeLedgerError.invalidOccurrence"},
        {"another hotel's release", {}, "hotel-2", {noon}, newYearAfternoon, "JournalError.wrongIdentity"},
        {"another hotel's release without rules", {}, "hotel-2", {}, newYearAfternoon, "ok"},
    };
    for (const auto& row : rows) {
        // A new journal for each row, so that no row sees what another one registered.
        ChimeJournalFixture files;
        for (const auto& occurrence : row.ledger) registerIn(files, occurrence);
        // Without registered occurrences there is no journal to read yet, so the count is taken as
        // 0.
        const auto stored = row.ledger.empty() ? 0 : files.storedEvents();
        EXPECT_EQ(verifyOutcome(files, row.hotelID, row.candidate, row.at), row.outcome) << row.name;
        // Nothing is written, and the journal is closed again.
        EXPECT_EQ(files.storedEvents(), stored) << row.name;
    }
}

TEST(CompactChimeCompatibility, aMissingDirectoryGetsAnEmptyJournal) {
    ChimeJournalFixture files;
    // Makes sure that the file found below was created by the verification and not by the fixture.
    ASSERT_FALSE(std::filesystem::exists(files.directory()));
    EXPECT_EQ(verifyOutcome(files, chimeHotel, {rule(ruleA, 43200)}, newYearAfternoon), "ok");
    EXPECT_TRUE(std::filesystem::exists(files.directory() / "events.sqlite"));
    EXPECT_EQ(files.storedEvents(), 0);
}

// The candidate has no rules, and the check still fails: the journal is opened before the number
// of rules matters. `held` has to stay alive across the call.
TEST(CompactChimeCompatibility, aJournalHeldElsewhereFailsTheCheck) {
    ChimeJournalFixture files;
    const auto held = files.open();
    EXPECT_EQ(verifyOutcome(files, chimeHotel, {}, newYearAfternoon), "JournalError.alreadyOpen");
}

class CompactChimeCompatibilityCheckTest : public ::testing::Test {
protected:
    static const PreparedCompactCompleteRelease& release() {
        // Loaded once for all tests of this class, since they only read it. The journal directory
        // below is made anew for each test.
        static const PreparedCompactCompleteRelease loaded = [] {
            static testing::ScratchDirectory scratch("sorvanti-compat");
            const auto directory = scratch.path() / "release";
            const std::string id = fixtures::CompactCompletePackage().write(directory);
            return PreparedCompactCompleteRelease::load(directory, id, fixtures::CompactBGMPackage::hotelID);
        }();
        return loaded;
    }

    testing::ScratchDirectory scratch_{"sorvanti-compat"};
    std::filesystem::path directory_ = scratch_.path() / "chime-journal";
    JournalIdentity identity_{fixtures::CompactBGMPackage::hotelID, "device-1"};
    JournalLimits limits_{1000, 1048576, 4194304, 0};
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("sorvanti.test");

    // The check is handed to queue_, so its result can be relied on only after the queue has been
    // synced, or at once when the queue is closed.
    std::shared_ptr<CompactChimeCompatibilityCheck> check() {
        return CompactChimeCompatibilityCheck::make(release(), directory_, identity_, newYearAfternoon, limits_, queue_);
    }
    // Registers today's occurrence of the release's first rule, moved by `shift` seconds.
    void recordFirstRule(std::int64_t shift) {
        // With a shift of 0 the recorded occurrence equals the one the release produces. With 60
        // it keeps the rule and the day but has another start, which the check must report as a
        // conflict.
        const CompactChimeRule& first = release().rules().at(0);
        EventJournal journal(directory_, identity_, limits_);
        const ChimeOccurrence occurrence(identity_.hotelID, *UUID::parse(first.id), "2026-01-02",
                                         first.startsAtSecond + shift, first.sourceSHA256, first.pcmSHA256,
                                         first.fadeOutFrames, first.frames, first.resumeFadeInFrames);
        ChimeExecutionLedger(journal).registerOccurrence(occurrence, occurrence.fadeStartsAt() - 3600, chimeRunID);
        // The check opens the same directory, so the journal has to be released here first.
        journal.close();
    }
};

// The loaded release's rules are what the check reads; the background check publishes once.
TEST_F(CompactChimeCompatibilityCheckTest, publishesTheOutcomeOfALoadedRelease) {
    ASSERT_EQ(release().rules().size(), 3u);
    recordFirstRule(0);
    EXPECT_EQ(outcomeOf([&] {
                  CompactChimeCompatibility::verify(release(), directory_, identity_, newYearAfternoon, limits_);
              }),
              "ok");
    std::shared_ptr<CompactChimeCompatibilityCheck> passing;
    {
        // While the hold lasts the queue runs nothing, so the missing result is certain and not a
        // matter of timing. The hold ends with the block, before the sync that waits for the
        // check.
        QueueHold hold(queue_);
        passing = check();
        EXPECT_EQ(passing->result(), std::nullopt);
    }
    queue_->sync([] {});
    ASSERT_TRUE(passing->result());
    EXPECT_TRUE(passing->result()->passed());
    EXPECT_EQ(passing->result()->failureText(), "");
}

TEST_F(CompactChimeCompatibilityCheckTest, publishesTheFailureWithItsError) {
    recordFirstRule(60);
    const auto conflicting = check();
    queue_->sync([] {});
    ASSERT_TRUE(conflicting->result());
    EXPECT_EQ(conflicting->result()->failureText(), "identityConflict");
    // failureText gives only the error's case; the stored exception keeps its type, so it can be
    // rethrown and handled like a direct failure.
    EXPECT_EQ(outcomeOf([&] { std::rethrow_exception(conflicting->result()->error); }), conflict);

    // The journal held elsewhere: the open's error is the outcome.
    EventJournal held(directory_, identity_, limits_);
    // `held` could be opened although the earlier check had used the same journal, so that check
    // closed it even after failing.
    const auto blocked = check();
    queue_->sync([] {});
    EXPECT_EQ(blocked->result()->failureText(), "alreadyOpen");
    held.close();

    // A closed queue publishes at once.
    queue_->close();
    // Read without a sync: no job will run on the closed queue, and a caller waiting for a result
    // must still get one.
    EXPECT_EQ(check()->result()->failureText(), "closed");
}

// The rolling owner's check reads its journal on its queue, with its identity and limits.
TEST_F(CompactChimeCompatibilityCheckTest, theRollingOwnerChecksOnItsQueue) {
    recordFirstRule(60);
    RollingChimeLedgerOwner owner(directory_, identity_, chimeRunID, ChimeObservationMode::native, 4, limits_,
                                  [] { return 0.0; }, queue_);
    std::shared_ptr<CompactChimeCompatibilityCheck> check;
    {
        QueueHold hold(queue_);
        // The owner supplies directory, identity, limits and queue itself, so only the release and
        // the instant are passed. The hold again proves that nothing is read on the calling
        // thread.
        check = owner.checkReplacement(release(), newYearAfternoon);
        EXPECT_FALSE(check->result());
    }
    queue_->sync([] {});
    ASSERT_TRUE(check->result());
    EXPECT_EQ(check->result()->failureText(), "identityConflict");
    // Two days later the recorded occurrence is outside the days examined.
    const auto later = owner.checkReplacement(release(), newYearAfternoon + 2 * 86400);
    queue_->sync([] {});
    EXPECT_TRUE(later->result()->passed());
}

TEST(ChimeCandidateOccurrence, buildsTheRulesOccurrenceForADay) {
    ChimeCandidateManifest manifest;
    manifest.hotelID = chimeHotel;
    ChimeCandidateRule bell{.id = ruleA.lowercaseString(), .label = "bell", .startsAtSecond = 43200,
                            .fadeOutFrames = 96000, .resumeFadeInFrames = 48000, .frames = 24000, .loudness = {}};
    // The hashes are taken from the rule's loudness part, unlike those of a compact rule, which
    // holds them directly.
    bell.loudness.sourceSHA256 = std::string(64, 'd');
    bell.loudness.pcmSHA256 = std::string(64, 'e');
    ChimeCandidateRule named = bell;
    named.id = "bell";
    // The entry with the plain name comes first, so finding the other one shows that the lookup
    // goes by id and passes over an id that is no UUID.
    manifest.entries = {named, bell};

    // Clip and resume fade have different lengths here, 24000 and 48000 frames, so an exchange of
    // the two would be noticed.
    const ChimeOccurrence occurrence = chimeCandidateOccurrence(manifest, ruleA.lowercaseString(), "2026-01-02");
    EXPECT_EQ(occurrence, ChimeOccurrence(chimeHotel, ruleA, "2026-01-02", 43200, std::string(64, 'd'),
                                          std::string(64, 'e'), 96000, 24000, 48000));
    EXPECT_EQ(outcomeOf([&] { chimeCandidateOccurrence(manifest, ruleB.lowercaseString(), "2026-01-02"); }),
              "ChimeCandidateError.missingRule");
    // An entry with this id exists, but an occurrence needs a UUID for its rule, so the result is
    // the same as for an absent rule.
    EXPECT_EQ(outcomeOf([&] { chimeCandidateOccurrence(manifest, "bell", "2026-01-02"); }),
              "ChimeCandidateError.missingRule");
    // The rule is found and the date has a valid form, but February has no 30th day, so the
    // occurrence itself is refused.
    EXPECT_EQ(outcomeOf([&] { chimeCandidateOccurrence(manifest, ruleA.lowercaseString(), "2026-02-30"); }),
              "ChimeLedgerError.invalidOccurrence");
}

}  // namespace
}  // namespace sorvanti
