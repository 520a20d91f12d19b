/*
 * Moves one batch of journal rows per call from a local database to the server, with an outbox
 * directory as the memory between calls. The state file holds the cursor and the last receipt, the
 * pending file the batch in flight, and the file lock keeps other passes out. Control runs from
 * checking the credential and outbox, through reading the page after the cursor, to settling a
 * leftover batch or saving a new one, posting it and judging the receipt. The order of the disk
 * writes matters: state before the first batch, batch before posting, advanced state before the
 * batch is removed.
 */
#include "SorvantiDelivery/Collection/JournalCollection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "SorvantiDelivery/Collection/JournalCollectionOutbox.h"
#include "SorvantiDelivery/Collection/JournalCollectionReason.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiJournal/JournalCollectionReader.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

using collection::CopyBinding;
using collection::CopyPacket;
using collection::CopyState;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view batchPath = "/v1/device/journal-batches";
// Sizes in bytes. privateFile applies the first three to what it reads, replyLimit goes into the
// request, and spaceForWrite, twice packetLimit, is asked of delivery::space before a new state or
// batch is saved.
constexpr std::int64_t credentialLimit = 16384;
constexpr std::int64_t stateLimit = 16384;
constexpr std::int64_t packetLimit = 131072;
constexpr std::int64_t replyLimit = 4096;
constexpr std::int64_t spaceForWrite = 262144;

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

// Taken over the exact bytes, so the same batch encoded differently would count as another one.
std::string digest(const Bytes& bytes) { return Sha256::hex(bytes); }

// A regular file of the user without group or other bits, read whole up to `maximum`.
Bytes privateFile(const std::filesystem::path& path, std::int64_t maximum) {
    const posix::FileStatus status = delivery::info(path);
    // Mode 0600 passes because 0600 & 077 is 0; mode 0640 leaves 040 and is refused.
    if (status.type != posix::FileType::regular || status.owner != ::getuid() || (status.mode & 077) != 0) {
        fail(SyncError::Case::invalidState);
    }
    return delivery::read(path, maximum);
}

JsonObjectReader parsed(const Bytes& bytes) {
    return JsonObjectReader::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Looks at the name itself without following it, so a dangling symbolic link counts as present and
// goes on to the file checks instead of passing for a missing file.
bool present(const std::filesystem::path& path) { return posix::lstatPath(path).has_value(); }

bool isLowerHexDigest(std::string_view text) {
    // The length test also refuses an empty text, for which all_of alone would be true.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The outbox may hold only its three names and temporaries of an interrupted save.
void requireOnlyOutboxEntries(const std::filesystem::path& outbox) {
    for (const std::string& name : posix::listDirectory(outbox)) {
        if (name == collection::lockName || name == collection::stateName || name == collection::pendingName ||
            name.starts_with(delivery::temporaryPrefix)) {
            continue;
        }
        fail(SyncError::Case::invalidState);
    }
}

// The lock file lives inside the outbox, so the directory must exist first. The caller has to keep
// the returned lock alive for as long as it uses the outbox.
FileLock lockOutbox(const std::filesystem::path& outbox) {
    std::optional<FileLock> lock = delivery::privateLock(outbox / collection::lockName, false);
    if (!lock) throw JournalCollectionReason(JournalCollectionReason::Case::outboxBusy);
    return std::move(*lock);
}

std::string canonicalSource(const std::filesystem::path& journal) {
    // With a null buffer realpath allocates the result, which free must release; it returns null
    // when the path cannot be resolved. Resolving links and relative parts gives one journal the
    // same binding however its path was spelled.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(journal.c_str(), nullptr), &std::free);
    if (!resolved) fail(SyncError::Case::invalidInput);
    return resolved.get();
}

CopyState readState(const std::filesystem::path& path, const CopyBinding& binding) {
    CopyState state = CopyState::fromJson(parsed(privateFile(path, stateLimit)));
    // The cursor means something only for the identity, journal and lane it was built with, so an
    // outbox reused for another of these is refused rather than continued.
    if (state.binding != binding || !UUID::parse(state.streamID) || !isLowerHexDigest(state.anchor) ||
        state.throughSequence < 0) {
        fail(SyncError::Case::integrity);
    }
    return state;
}

// A leftover batch that is still to be sent must be the journal's next rows exactly.
bool fitsStateAndJournal(const CopyPacket& packet, const CopyState& state, std::string_view lane,
                         const JournalCopyPage& page) {
    // The page may be longer than the batch, since the journal can grow after the batch was saved:
    // a batch of 3 rows is compared with the first 3 of a page of 5. The size test must come
    // before std::equal, which reads as many page rows as the batch has events.
    return packet.schemaVersion == 1 && packet.streamID == state.streamID && packet.anchor == state.anchor &&
           packet.lane == lane && packet.afterSequence == state.throughSequence && !packet.events.empty() &&
           page.rows.size() >= packet.events.size() &&
           std::equal(packet.events.begin(), packet.events.end(), page.rows.begin());
}

// Sum of the decoded body lengths; none when a body is not base64.
std::optional<std::int64_t> bodyBytes(const CopyPacket& packet) {
    std::int64_t total = 0;
    for (const JournalCopyRow& row : packet.events) {
        const auto body = base64::decode(row.bodyBase64);
        // One undecodable body voids the whole sum. The empty optional then compares unequal to
        // the number in the receipt, so confirms() refuses it.
        if (!body) return std::nullopt;
        total += static_cast<std::int64_t>(body->size());
    }
    return total;
}

bool confirms(const JournalCollectionReceipt& receipt, const CopyPacket& packet, const std::string& sentDigest,
              const CopyState& state, const Credential& credential) {
    // Ties the receipt to this device, this stream and these bytes. With the cursor at 40 and a
    // batch of events 41, 42 and 43 it must say after 40, through 43 and 3 events. The test for an
    // empty batch stands before back(), which needs an element.
    return receipt.schemaVersion == 1 && receipt.kind == "durableJournalCopy" &&
           receipt.hotelID == credential.hotelID && receipt.deviceID == credential.deviceID &&
           receipt.streamID == state.streamID && receipt.packetSHA256 == sentDigest &&
           receipt.afterSequence == state.throughSequence && !packet.events.empty() &&
           receipt.throughSequence == packet.events.back().sequence &&
           receipt.events == static_cast<std::int64_t>(packet.events.size()) &&
           receipt.bodyBytes == bodyBytes(packet) && std::isfinite(receipt.receivedAt) && receipt.receivedAt > 0 &&
           !receipt.acousticOutputConfirmed && !receipt.sourceDeleted;
}

JournalCollectionReceipt decodeReceipt(const Bytes& reply) {
    // Translated so that a malformed reply is told apart from a JsonError raised by the
    // credential, state or batch on disk.
    try {
        return JournalCollectionReceipt::fromJson(parsed(reply));
    } catch (const JsonError&) {
        throw JournalCollectionReason(JournalCollectionReason::Case::invalidResponse);
    }
}

void removePending(const std::filesystem::path& outbox) {
    // Called only once the saved state holds the receipt for this batch. If the removal is lost,
    // the next pass recognises the batch by its digest and removes it again.
    posix::removeFile(outbox / collection::pendingName);
    delivery::flush(outbox);
}

// What the pass captured, for the result of any of its three outcomes.
struct Capture {
    std::string lane;
    JournalCopyPage page;
    double sampledAtUnix = 0;
    std::optional<JournalCollectionRetention> retention;
};

JournalCollectionResult result(const std::optional<CopyState>& state, std::string name, const Capture& capture) {
    // Without a state nothing was received, so the full latest sequence counts as pending. With
    // the cursor at 43 and the latest event at 50, 7 are pending; a negative difference is
    // reported as 0.
    const std::int64_t through = state ? state->throughSequence : 0;
    const std::int64_t latest = capture.page.latestSequence;
    const std::int64_t bytes = capture.page.databaseBytes;
    return {.state = std::move(name),
            .lane = capture.lane,
            .receivedThrough = through,
            .pendingEvents = std::max<std::int64_t>(latest - through, 0),
            .databaseBytes = bytes,
            .capacityWarning = capture.retention ? capture.retention->warns(latest, bytes)
                                                 : JournalCollectionRetention::warnsWithoutLimits(latest, bytes),
            .receipt = state ? state->receipt : std::nullopt,
            .sourceLatestSequence = latest,
            .sourceSampledAtUnix = capture.sampledAtUnix,
            .retention = capture.retention};
}

}  // namespace

JournalCollectionResult JournalCollection::collect(const std::filesystem::path& credentialURL,
                                                   const std::filesystem::path& journal,
                                                   const std::filesystem::path& outbox, std::string_view lane,
                                                   const std::optional<JournalLimits>& storageLimits,
                                                   const CancelToken& cancel, const Clock& clock) {
    // The lane and the credential are checked before the outbox directory is created.
    if (lane != "song" && lane != "chime") fail(SyncError::Case::invalidInput);
    const Credential credential = decodeCredential(privateFile(credentialURL, credentialLimit));
    Receiver receiver(credential, outbox, clock);
    delivery::directory(outbox);
    // Taken before the entries are listed or read, so that no other pass changes them in between.
    const FileLock lock = lockOutbox(outbox);
    requireOnlyOutboxEntries(outbox);

    const CopyBinding binding{
        .identity = receiver.identity(), .source = canonicalSource(journal), .lane = std::string(lane)};
    const std::filesystem::path statePath = outbox / collection::stateName;
    const std::filesystem::path pendingPath = outbox / collection::pendingName;
    std::optional<CopyState> state;
    // A missing state is normal: no pass over this outbox has found an event yet.
    if (present(statePath)) state = readState(statePath, binding);

    // Sampled before the page is read, so the reported time is that of the start of the read, not
    // of its end.
    const double sampledAtUnix = clock.wallNow();
    const Capture capture{
        .lane = std::string(lane),
        .page = JournalCollectionReader::page(journal, {.hotelID = credential.hotelID, .deviceID = credential.deviceID},
                                              state ? state->throughSequence : 0),
        .sampledAtUnix = sampledAtUnix,
        .retention = storageLimits ? std::optional(JournalCollectionRetention::of(*storageLimits)) : std::nullopt};
    const JournalCopyPage& page = capture.page;

    if (!state) {
        // A batch without a cursor cannot be judged.
        if (present(pendingPath)) fail(SyncError::Case::integrity);
        // Returns before a state is saved, so a stream ID is first drawn when the journal has an
        // event.
        if (page.latestSequence == 0) return result(std::nullopt, "empty", capture);
        state = CopyState{.binding = binding,
                          .streamID = UUID::random().lowercaseString(),
                          .anchor = page.anchor,
                          .throughSequence = 0};
        delivery::space(outbox, spaceForWrite);
        // Must be on disk before any batch is, because a batch found without a state is refused.
        delivery::save(delivery::encoded(state->json()), statePath);
    }

    // The same database, with the event at the cursor unchanged.
    if (state->anchor != page.anchor || state->boundarySHA256 != page.boundarySHA256) fail(SyncError::Case::integrity);

    // Set together: the raw bytes to post and digest, and their decoded form for the receipt
    // check. Both stay empty until a leftover is accepted for resending or a new batch is saved.
    std::optional<Bytes> sent;
    std::optional<CopyPacket> packet;
    if (present(pendingPath)) {
        Bytes leftover = privateFile(pendingPath, packetLimit);
        CopyPacket decoded = CopyPacket::fromJson(parsed(leftover));
        // Has to be tested first. After a batch of events 41 to 43 was accepted the cursor is 43
        // while the batch still says after 40, so fitsStateAndJournal would refuse it.
        if (state->receipt && state->receipt->packetSHA256 == digest(leftover) &&
            state->receipt->throughSequence == state->throughSequence) {
            // Accepted and the cursor advanced; only the removal was outstanding.
            removePending(outbox);
        } else if (fitsStateAndJournal(decoded, *state, lane, page)) {
            // The stored bytes are kept as read and not encoded again. Rows added to the journal
            // since then wait for a later pass.
            sent = std::move(leftover);
            packet = std::move(decoded);
        } else {
            fail(SyncError::Case::integrity);
        }
    }
    // Also reached after an accepted leftover was removed, so the same pass goes on to the next
    // rows.
    if (!sent) {
        if (page.rows.empty()) return result(state, "caughtUp", capture);
        const CopyPacket fresh{.streamID = state->streamID,
                               .anchor = state->anchor,
                               .lane = std::string(lane),
                               .afterSequence = state->throughSequence,
                               .events = page.rows};
        const Bytes encoded = delivery::encoded(fresh.json());
        // Checked before saving, since a larger file would be refused by privateFile on each later
        // pass.
        if (static_cast<std::int64_t>(encoded.size()) > packetLimit) fail(SyncError::Case::capacity);
        delivery::space(outbox, spaceForWrite);
        // On disk before the post: if the reply is lost, the next pass finds this batch and sends
        // the same bytes.
        delivery::save(encoded, pendingPath);
        // What is on disk, not what was encoded, is sent and checked against the receipt.
        sent = privateFile(pendingPath, packetLimit);
        packet = CopyPacket::fromJson(parsed(*sent));
    }

    Receiver::Request request;
    request.body = *sent;
    request.maximum = replyLimit;
    request.journalCopy = true;
    // An exception from here on, cancellation included, leaves the batch in place and the cursor
    // where it was.
    const Receiver::Reply reply = receiver.request(batchPath, request, cancel);
    const JournalCollectionReceipt receipt = decodeReceipt(reply.body);
    if (!confirms(receipt, *packet, digest(*sent), *state, credential)) {
        throw JournalCollectionReason(JournalCollectionReason::Case::invalidResponse);
    }

    // Cursor, boundary digest and receipt describe the same last event and are saved in one
    // document. The next pass compares the digest with the journal's event at the new cursor.
    state->throughSequence = receipt.throughSequence;
    state->boundarySHA256 = packet->events.back().bodySHA256();
    state->receipt = receipt;
    // Saved before the batch is removed. The other way round, an interruption between the two
    // would leave the old cursor without the batch, and the next pass would build a new one for
    // rows already accepted.
    delivery::save(delivery::encoded(state->json()), statePath);
    removePending(outbox);
    // The page was read before the upload, so events written meanwhile are not in the pending
    // count.
    return result(state, "received", capture);
}

}  // namespace sorvanti
