#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "SorvantiJournal/JournalEvent.h"

namespace sorvanti {

class EncodedJournalWriter;

// Something that stores batches of journal events. Its owner uses it from one thread or serial
// queue at a time; implementations need no lock of their own for that use.
class JournalWriter {
public:
    virtual ~JournalWriter() = default;

    // Stores the events and returns one receipt per event, in order. Throws JournalError for a
    // storage failure; any other exception is an unexpected failure.
    virtual std::vector<JournalReceipt> append(std::span<const JournalEvent> events) = 0;
    // Closes the writer; never fails.
    virtual void close() noexcept = 0;

    // The capability to take bodies encoded beforehand: this writer as an EncodedJournalWriter,
    // or null when it takes events only. Callers prefer it whenever it is there.
    virtual EncodedJournalWriter* encodedWriter() noexcept { return nullptr; }
};

// A writer that also stores events whose bodies were encoded beforehand, so the storage thread
// does no encoding.
class EncodedJournalWriter : public JournalWriter {
public:
    // As `append`, with `bodies[i]` equal to `events[i].encoded()` (same order and count).
    virtual std::vector<JournalReceipt> appendEncoded(std::span<const JournalEvent> events,
                                                      std::span<const std::vector<std::uint8_t>> bodies) = 0;

    EncodedJournalWriter* encodedWriter() noexcept final { return this; }
};

}  // namespace sorvanti
