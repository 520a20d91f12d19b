#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "SorvantiDelivery/Collection/JournalCollectionResult.h"
#include "SorvantiJournal/JournalEvent.h"
#include "SorvantiSupport/CancelToken.h"
#include "SorvantiSupport/Clock.h"

namespace sorvanti {

// One upload pass of one lane's journal through its outbox: reads the page after the outbox's
// cursor, writes the batch to "pending.json" before posting exactly those bytes to
// "/v1/device/journal-batches", checks the server's receipt field by field and only then
// advances the cursor in "state.json". A pass sends at most one batch. An interrupted pass
// leaves an outbox from which the next one recognises an accepted batch, resends the same
// bytes, or refuses with SyncError(integrity); events are never skipped, reordered or sent
// differently from the journal.
class JournalCollection {
public:
    JournalCollection() = delete;

    // Runs one pass for `lane` ("song" or "chime") over the journal directory `journal` (the one
    // holding "events.sqlite") and the outbox directory `outbox` (created private when missing),
    // with the credential file at `credentialURL`. `storageLimits` are the journal's own limits,
    // reported and used for the capacity warning. `clock` gives the wall-clock sample and the
    // HTTPS client's budget. The outbox lock "collection.lock" is held for the whole pass,
    // network wait included, and never waited for. Blocking; runs on the calling thread; any
    // number of passes may run at once on different outboxes.
    //
    // Throws:
    // - SyncError invalidInput: lane unknown; credential, state or batch a symbolic link,
    //   missing or over its size (16384, 16384, 131072 bytes); outbox not creatable or not a
    //   private directory; journal directory not resolvable; a credential the receiver refuses;
    // - SyncError invalidState: credential, state or batch not a private regular file of the
    //   user; lock file not openable or not private; an unexpected entry in the outbox;
    // - JournalCollectionReason outboxBusy: another pass holds the outbox lock;
    // - SyncError integrity: a state of another binding, a bad stream ID, anchor or cursor; a
    //   batch without a state; a journal whose anchor or boundary digest changed; a leftover
    //   batch that fits neither the state nor the journal; a file read short;
    // - SyncError capacity: a new batch over 131072 bytes, less than 262144 bytes plus the
    //   reserve free, the client's time budget spent;
    // - JournalCollectionReason http(status) for any reply status but 200, invalidResponse for a
    //   receipt that does not decode or fails a check (the outbox is then unchanged);
    // - JournalError of reading the journal, JsonError of decoding the credential, state or
    //   batch, posix::PosixError of listing and removing, the file helpers' errors of saving and
    //   syncing, TransferError and CancellationError of the exchange.
    // Files written by steps that completed before a failure stay: they are what the next pass
    // builds on. Nothing is ever deleted on failure.
    static JournalCollectionResult collect(const std::filesystem::path& credentialURL,
                                           const std::filesystem::path& journal, const std::filesystem::path& outbox,
                                           std::string_view lane, const std::optional<JournalLimits>& storageLimits,
                                           const CancelToken& cancel = {}, const Clock& clock = SystemClock::shared());
};

}  // namespace sorvanti
