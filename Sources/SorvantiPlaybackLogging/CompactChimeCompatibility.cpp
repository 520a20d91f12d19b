/*
 * Compares chime rules with the occurrences already in the chime ledger, and builds the occurrence
 * of a single candidate rule. The synchronous check opens the journal, puts a ledger over it and
 * looks up each rule's occurrence on neighbouring local days; a conflict shows itself as an
 * exception from that lookup. The background variant runs the same check on a serial queue and
 * turns the exception into a stored outcome. The journal stays open for the whole check, so other
 * work on the same directory must not overlap with it.
 */
#include "SorvantiPlaybackLogging/CompactChimeCompatibility.h"

#include <stdexcept>

#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiCore/ErrorDescription.h"
#include "SorvantiPlaybackLogging/DailyChimeFailure.h"

namespace sorvanti {

namespace {

constexpr double daySeconds = 86400;

// The rule's values go in unchanged because the ledger compares them with the recorded ones: a
// different fade length under the same identity is a conflict, not a new occurrence.
ChimeOccurrence occurrenceOf(const std::string& hotelID, const CompactChimeRule& rule, const std::string& localDate) {
    const auto ruleID = UUID::parse(rule.id);
    if (!ruleID) throw DailyChimeFailure(DailyChimeFailure::Case::invalidProgram);
    // The constructor runs the occurrence's own validation.
    return ChimeOccurrence(hotelID, *ruleID, localDate, rule.startsAtSecond, rule.sourceSHA256, rule.pcmSHA256,
                           rule.fadeOutFrames, rule.frames, rule.resumeFadeInFrames);
}

// A lookup that returns is a pass, whether the occurrence is absent or identical, so its result is
// discarded. For the day before, an occurrence with resumesThrough at 00:00:20 is looked up when
// `at` is 00:00:10 and skipped when it is 00:00:20 or later.
void checkRules(ChimeExecutionLedger& ledger, const std::string& hotelID, std::span<const CompactChimeRule> rules,
                WallInstant at) {
    // With no rules, `at` is not converted to dates, so even an unusable instant raises nothing
    // here.
    if (rules.empty()) return;
    const auto days = CompactChimeCompatibility::examinedLocalDates(at);
    for (std::size_t day = 0; day < days.size(); ++day) {
        for (const CompactChimeRule& rule : rules) {
            const ChimeOccurrence occurrence = occurrenceOf(hotelID, rule, days[day]);
            // Yesterday's chime that has finished resuming cannot be disturbed any more.
            if (day == 0 && !(occurrence.resumesThrough() > at)) continue;
            (void)ledger.snapshot(occurrence);
        }
    }
}

}  // namespace

JournalLimits CompactChimeCompatibility::defaultLimits() {
    return JournalLimits(100000, 67108864, 134217728, 268435456);
}

// The day before must stay at index 0, since checkRules exempts finished chimes by that index.
std::array<std::string, 3> CompactChimeCompatibility::examinedLocalDates(WallInstant at) {
    // The local days have no daylight saving: a day before is always 86400 s before.
    return {ChimeOccurrence::localDateOf(at - daySeconds), ChimeOccurrence::localDateOf(at),
            ChimeOccurrence::localDateOf(at + daySeconds)};
}

void CompactChimeCompatibility::verify(const PreparedCompactCompleteRelease& release,
                                       const std::filesystem::path& directory, const JournalIdentity& identity,
                                       WallInstant at, const JournalLimits& limits) {
    verify(release.manifest().hotelID, release.rules(), directory, identity, at, limits);
}

void CompactChimeCompatibility::verify(const std::string& hotelID, std::span<const CompactChimeRule> rules,
                                       const std::filesystem::path& directory, const JournalIdentity& identity,
                                       WallInstant at, const JournalLimits& limits) {
    EventJournal journal(directory, identity, limits);
    // The ledger refers to the journal and lives only inside this block, so it is destroyed before
    // the journal is closed on either path.
    try {
        ChimeExecutionLedger ledger(journal);
        checkRules(ledger, hotelID, rules, at);
    } catch (...) {
        journal.close();
        throw;
    }
    journal.close();
}

std::string CompactChimeCompatibilityCheck::Outcome::failureText() const {
    return error ? describeError(error) : std::string();
}

std::shared_ptr<CompactChimeCompatibilityCheck> CompactChimeCompatibilityCheck::make(
    const PreparedCompactCompleteRelease& release, std::filesystem::path directory, JournalIdentity identity,
    WallInstant at, JournalLimits limits, std::shared_ptr<SerialQueue> queue) {
    if (!queue) throw std::invalid_argument("CompactChimeCompatibilityCheck::make needs a queue");
    // The constructor is private, which rules out std::make_shared. The pointer is also handed to
    // the worker, which keeps the check alive while the work is queued.
    std::shared_ptr<CompactChimeCompatibilityCheck> check(new CompactChimeCompatibilityCheck());
    // The check reads only the hotel and the rules, so the work item copies just those.
    check->worker_.submit(
        queue, QueueTenure::shared, check,
        [hotelID = release.manifest().hotelID, rules = release.rules(), directory = std::move(directory),
         identity = std::move(identity), at, limits]() -> Outcome {
            // No caller waits on the queue's thread to catch anything, so a failure becomes a
            // value here and keeps its original exception for failureText.
            try {
                CompactChimeCompatibility::verify(hotelID, rules, directory, identity, at, limits);
                return Outcome{};
            } catch (...) {
                return Outcome{std::current_exception()};
            }
        },
        Outcome{std::make_exception_ptr(std::runtime_error("closed"))});
    return check;
}

ChimeOccurrence chimeCandidateOccurrence(const ChimeCandidateManifest& manifest, std::string_view ruleID,
                                         const std::string& localDate) {
    // Ids are compared as text before parsing, so the same UUID in another letter case does not
    // match. With duplicate ids the first entry wins, and an empty manifest falls through to the
    // throw below.
    for (const ChimeCandidateRule& rule : manifest.entries) {
        if (rule.id != ruleID) continue;
        const auto id = UUID::parse(rule.id);
        if (!id) throw ChimeCandidateError(ChimeCandidateError::Case::missingRule);
        return ChimeOccurrence(manifest.hotelID, *id, localDate, rule.startsAtSecond, rule.loudness.sourceSHA256,
                               rule.loudness.pcmSHA256, rule.fadeOutFrames, rule.frames, rule.resumeFadeInFrames);
    }
    throw ChimeCandidateError(ChimeCandidateError::Case::missingRule);
}

ChimeOccurrence chimeCandidateOccurrence(const PreparedChimeCandidate& candidate, std::string_view ruleID,
                                         const std::string& localDate) {
    return chimeCandidateOccurrence(candidate.manifest(), ruleID, localDate);
}

}  // namespace sorvanti
