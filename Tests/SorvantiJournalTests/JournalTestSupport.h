#pragma once

#include <string>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"

// Small builders shared by the journal tests.
namespace sorvanti::journaltest {

inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline UUID uuid(const char* text) { return *UUID::parse(text); }

inline JournalIdentity identity() { return {"hotel-1", "device-1"}; }

// Every optional field present.
inline JournalEvent fullEvent() {
    return JournalEvent(uuid("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"), identity(),
                        uuid("11111111-2222-4333-8444-555555555555"), JournalEventKind::trackInterrupted,
                        JournalEvidence::observedOutput, 1700000000123, 48000,
                        uuid("00000000-0000-4000-8000-00000000000e"), JournalLane::b, "asset/one é",
                        "tab\there \"q\" \\ \x01 /", 96000, JournalTrackReason::readFailure);
}

// Every optional field absent.
inline JournalEvent minimalEvent() {
    return JournalEvent(uuid("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"), identity(),
                        uuid("11111111-2222-4333-8444-555555555555"), JournalEventKind::runStarted,
                        JournalEvidence::systemState, 0, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, "", std::nullopt, std::nullopt);
}

// A valid diagnostic event whose id is derived from `index`.
inline JournalEvent numberedEvent(std::uint64_t index, const JournalIdentity& owner = identity()) {
    UUID::Bytes raw{};
    for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
    raw[6] = 0x40;
    raw[8] = 0x80;
    raw[0] = 0xAB;
    return JournalEvent(UUID(raw), owner, uuid("11111111-2222-4333-8444-555555555555"),
                        JournalEventKind::diagnostic, JournalEvidence::systemState,
                        1700000000000 + static_cast<std::int64_t>(index), std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, "event " + std::to_string(index), std::nullopt,
                        std::nullopt);
}

}  // namespace sorvanti::journaltest
