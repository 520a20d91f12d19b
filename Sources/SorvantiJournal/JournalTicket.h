#pragma once

#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "SorvantiJournal/JournalError.h"
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/Uuid.h"

// What became of one batch handed to the asynchronous journal.
namespace sorvanti {

// Why a queued batch never reached the writer.
enum class JournalNotWrittenReason { cancelled, writerFailed };

std::string_view toText(JournalNotWrittenReason value);

// Why a writer call failed: storage(JournalError) for a journal error, unexpected for any other.
struct JournalWriteFailure {
    struct Storage {
        JournalError error;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    struct Unexpected {
        friend bool operator==(const Unexpected&, const Unexpected&) = default;
    };
    std::variant<Storage, Unexpected> value;

    static JournalWriteFailure storage(JournalError error) { return {Storage{std::move(error)}}; }
    static JournalWriteFailure unexpected() { return {Unexpected{}}; }
    // The journal error of a storage failure; null for an unexpected one.
    const JournalError* storageError() const noexcept;
    // "storage(<journal error>)" or "unexpected", for health texts.
    std::string describe() const;

    friend bool operator==(const JournalWriteFailure&, const JournalWriteFailure&) = default;
};

// saved(receipts), failed(failure), notWritten(reason), queued or writing. The first three are
// final.
struct JournalTicketState {
    struct Saved {
        std::vector<JournalReceipt> receipts;
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    struct Failed {
        JournalWriteFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct NotWritten {
        JournalNotWrittenReason reason;
        friend bool operator==(const NotWritten&, const NotWritten&) = default;
    };
    struct Queued {
        friend bool operator==(const Queued&, const Queued&) = default;
    };
    struct Writing {
        friend bool operator==(const Writing&, const Writing&) = default;
    };
    std::variant<Saved, Failed, NotWritten, Queued, Writing> value;

    static JournalTicketState saved(std::vector<JournalReceipt> receipts) { return {Saved{std::move(receipts)}}; }
    static JournalTicketState failed(JournalWriteFailure failure) { return {Failed{std::move(failure)}}; }
    static JournalTicketState notWritten(JournalNotWrittenReason reason) { return {NotWritten{reason}}; }
    static JournalTicketState queued() { return {Queued{}}; }
    static JournalTicketState writing() { return {Writing{}}; }

    // Saved, failed or not written: the state will not change again.
    bool isFinal() const noexcept { return value.index() < 3; }

    friend bool operator==(const JournalTicketState&, const JournalTicketState&) = default;
};

// The handle of one submitted batch, shared by the journal (which alone changes it) and the
// submitter. Any thread may read it; it has a lock of its own, never held while the journal's
// lock is taken.
class JournalTicket {
public:
    JournalTicket(const JournalTicket&) = delete;
    JournalTicket& operator=(const JournalTicket&) = delete;

    // A random UUID made with the ticket.
    const UUID& id() const noexcept { return id_; }
    // A copy of the current state, taken under the ticket's lock.
    JournalTicketState state() const;

private:
    friend class AsyncEventJournal;
    // A fresh id (throws RandomBytesError when the generator fails), state queued.
    JournalTicket();
    void set(JournalTicketState value);

    const UUID id_;
    mutable std::mutex lock_;
    JournalTicketState value_ = JournalTicketState::queued();
};

}  // namespace sorvanti
