/*
 * Gives the outcome of a submitted batch its text forms and guards the ticket's state: reading and
 * replacing it take the same mutex, so a reader copies one whole state, never a half-replaced one.
 */
#include "SorvantiJournal/JournalTicket.h"

#include <array>

namespace sorvanti {

std::string_view toText(JournalNotWrittenReason value) {
    // Listed in the order of the enumerators, whose values are the indexes here.
    static constexpr std::array<std::string_view, 2> texts{"cancelled", "writerFailed"};
    return texts.at(static_cast<std::size_t>(value));
}

const JournalError* JournalWriteFailure::storageError() const noexcept {
    const auto* storage = std::get_if<Storage>(&value);
    return storage ? &storage->error : nullptr;
}

std::string JournalWriteFailure::describe() const {
    if (const auto* error = storageError()) return "storage(" + error->describe() + ")";
    return "unexpected";
}

JournalTicket::JournalTicket() : id_(UUID::random()) {}

JournalTicketState JournalTicket::state() const {
    std::lock_guard guard(lock_);
    return value_;
}

void JournalTicket::set(JournalTicketState value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
}

}  // namespace sorvanti
