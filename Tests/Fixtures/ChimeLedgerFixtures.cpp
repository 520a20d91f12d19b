/*
 * Produces repeatable chime ledger data: occurrences and spans are built from fixed identifiers,
 * and bringTo() drives a ledger through its transitions using them. The reading helpers of the
 * fixture each open a new journal over one directory, so what one call stores is found by the next
 * through the files and not through shared memory.
 */
#include "Fixtures/ChimeLedgerFixtures.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace sorvanti::testing {

namespace {

const UUID sampleRule = *UUID::parse("8D2F4C1A-77B3-4E09-A5C2-1F0E9D8C7B6A");
const UUID sampleEpoch = *UUID::parse("0E0E0E0E-0000-4000-8000-000000000001");

}  // namespace

const UUID chimeRunID = *UUID::parse("11111111-2222-4333-8444-555555555555");
const UUID firstRequestID = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000001");
const UUID skipRequestID = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000003");

// The steps run in chain order, and a completed target also passes through the reservation block.
// Skip and reserve pass 1 after the registration; complete passes 2 and must repeat the request ID
// and span given to reserve.
void bringTo(ChimeExecutionLedger& ledger, const ChimeOccurrence& occurrence, std::optional<ChimeLedgerState> state,
             WallInstant at) {
    if (!state) return;
    ledger.registerOccurrence(occurrence, at, chimeRunID);
    if (*state == ChimeLedgerState::skipped) ledger.skip(occurrence, 1, skipRequestID, at, chimeRunID);
    if (*state == ChimeLedgerState::reserved || *state == ChimeLedgerState::completed) {
        ledger.reserve(occurrence, 1, firstRequestID, sampleSpan(), at, chimeRunID, std::nullopt, std::nullopt);
    }
    if (*state == ChimeLedgerState::completed) {
        ledger.complete(occurrence, 2, firstRequestID, sampleSpan(), chimeEndFrame(occurrence, sampleSpan()), at,
                        chimeRunID);
    }
}

std::int64_t chimeEndFrame(const ChimeOccurrence& occurrence, const ChimeOutputSpan& span) {
    // With the default samples this is 480000 + 96000 + 48000 = 624000; the resume fade-in comes
    // later and is not counted.
    return span.fadeStartFrame + occurrence.fadeOutFrames + occurrence.clipFrames;
}

ChimeOccurrence sampleOccurrence(const std::string& localDate, std::int64_t startsAtSecond) {
    return ChimeOccurrence(chimeHotel, sampleRule, localDate, startsAtSecond, std::string(64, 'a'),
                           std::string(64, 'b'), 96000, 48000, 48000);
}

ChimeOccurrence occurrenceFadingAt(WallInstant fadeStart) {
    // Local time is UTC+09:00; the fade-out lasts two seconds.
    const auto start = static_cast<std::int64_t>(std::llround(fadeStart)) + 2;
    // A fade start of 1735786798 gives start 1735786800 and local 1735819200, which splits into
    // day 20090 (2025-01-02) and second 43200. Truncating division is enough because the times are
    // after 1970.
    const std::int64_t local = start + 32400;
    return sampleOccurrence(localDateOfDay(local / 86400), local % 86400);
}

std::string localDateOfDay(std::int64_t daysSince1970) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{daysSince1970}}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

ChimeOutputSpan sampleSpan(std::int64_t fadeStartFrame, std::uint64_t generation) {
    return ChimeOutputSpan{sampleEpoch, generation, fadeStartFrame};
}

ChimeJournalFixture::ChimeJournalFixture() : directory_(scratch_.path() / "chime-journal") {}

std::unique_ptr<EventJournal> ChimeJournalFixture::open() const {
    return std::make_unique<EventJournal>(directory_, identity_, limits_);
}

std::int64_t ChimeJournalFixture::storedEvents() const { return open()->statistics().count; }

ChimeLedgerSnapshot ChimeJournalFixture::snapshot(const ChimeOccurrence& occurrence) const {
    auto journal = open();
    return ChimeExecutionLedger(*journal).snapshot(occurrence);
}

void ChimeJournalFixture::withLedger(const std::function<void(ChimeExecutionLedger&)>& use) const {
    auto journal = open();
    // Declared after the journal, so the ledger is destroyed before the journal it was built on.
    ChimeExecutionLedger ledger(*journal);
    use(ledger);
}

}  // namespace sorvanti::testing
