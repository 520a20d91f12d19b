/*
 * Produces the numbered, base64-encoded diagnostics header for a poll and remembers how its
 * delivery went. The first header() call reserves a run in the telemetry directory; later calls
 * only raise the sequence within that run. header() leaves the state "pending" or "localDeferred",
 * and received() replaces it with the verdict found in the reply. workerLock_ is held through
 * header() and its file work, while lock_ covers just the state text, so deliveryState() need not
 * wait for the disk.
 */
#include "SorvantiDelivery/Collection/JournalCollectionTelemetry.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "SorvantiDelivery/Collection/JournalCollectionReport.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/Receiver.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/Base64.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

constexpr const char* lockName = "telemetry.lock";
constexpr const char* generationName = "generation.json";
// Largest stored run that may still be followed, and largest sequence that may be followed.
constexpr std::int64_t largestFollowed = 9'007'199'254'740'990;
// The accepted verdict texts. Any other text in a reply leaves the state "unsupported", so a new
// verdict has to be added here to become visible.
constexpr std::array<std::string_view, 5> verdicts{"accepted", "stale", "conflict", "rejected", "deferred"};

[[noreturn]] void fail(SyncError::Case errorCase) { throw SyncError(errorCase); }

// The run numbering of one telemetry directory.
struct TelemetryGeneration {
    Identity identity;
    std::int64_t run = 0;

    JsonValue json() const {
        JsonValue document = JsonValue::object();
        document["identity"] = identity.toJson();
        document["run"] = run;
        return document;
    }
    static TelemetryGeneration fromJson(const JsonObjectReader& object) {
        return {.identity = Identity::fromJson(object.object("identity")), .run = object.int64("run")};
    }
};

}  // namespace

JournalCollectionTelemetry::JournalCollectionTelemetry(std::filesystem::path credentialURL,
                                                       std::filesystem::path directory)
    : credentialURL_(std::move(credentialURL)), root_(std::move(directory)) {}

// Claims the next run number under the directory lock. The members are set only at the end, so a
// failure on the way leaves descriptor_ empty and the next header() call starts over.
void JournalCollectionTelemetry::reserve() {
    const Credential credential = readCredentialFile(credentialURL_, SyncError::Case::invalidState);
    const Identity identity = Receiver(credential, root_).identity();
    delivery::directory(root_.parent_path());
    delivery::directory(root_);

    std::optional<FileLock> lock = delivery::privateLock(root_ / lockName, true);
    if (!lock) fail(SyncError::Case::invalidState);
    // From here on every failure closes the lock through `lock`.
    const std::vector<std::string> names = posix::listDirectory(root_);
    // Leftover temporary files are tolerated beside a generation document; an entry with any other
    // name stops the reservation, as the directory is then not purely a telemetry directory.
    for (const std::string& name : names) {
        if (name != lockName && name != generationName && !name.starts_with(delivery::temporaryPrefix)) {
            fail(SyncError::Case::invalidState);
        }
    }

    const std::filesystem::path generationPath = root_ / generationName;
    std::int64_t run = 1;
    // With a stored run of 7 this run becomes 8. Without a document the run is 1, but only if the
    // lock file is the single entry.
    if (std::find(names.begin(), names.end(), generationName) != names.end()) {
        const TelemetryGeneration stored = delivery::deploymentRead(generationPath, TelemetryGeneration::fromJson);
        if (stored.identity != identity || stored.run < 1 || stored.run > largestFollowed) {
            fail(SyncError::Case::invalidState);
        }
        run = stored.run + 1;
    } else if (names.size() != 1) {
        // A leftover temporary file without a generation document is refused as well.
        fail(SyncError::Case::invalidState);
    }
    // Written before any report can carry the number. If the process ends right after this, the
    // next start reads 8 and takes 9: a run may be skipped but is not handed out twice.
    delivery::save(delivery::encoded(TelemetryGeneration{.identity = identity, .run = run}.json()), generationPath);
    run_ = run;
    // Moving the lock into the member keeps it held beyond this method, and its presence tells
    // header() that the run is reserved.
    descriptor_ = std::move(lock);
}

std::optional<std::string> JournalCollectionTelemetry::header(const JournalCollectionDiagnostics& snapshot,
                                                              double uptime) {
    std::lock_guard guard(workerLock_);
    try {
        if (!descriptor_) reserve();
        // Tested before the increment, so the highest sequence ever sent is one above the bound.
        if (sequence_ > largestFollowed) fail(SyncError::Case::capacity);
        // Raised before the report is built, so a report that then fails uses up its number. If 5
        // proves too large, the next report is 6, and no number stands for two different contents.
        ++sequence_;
        const std::vector<std::uint8_t> report =
            delivery::encoded(JournalCollectionReport::make(snapshot, run_, sequence_, uptime).json());
        // The limit applies to the JSON bytes, not to the header text: base64 turns every 3 bytes
        // into 4 characters, so 3000 bytes become 4000.
        if (report.size() > reportLimit) fail(SyncError::Case::capacity);
        std::string value = base64::encode(report);
        setDelivery("pending");
        return value;
    } catch (...) {
        // The reason is dropped: the poll goes out without the header and collection goes on.
        setDelivery("localDeferred");
        return std::nullopt;
    }
}

void JournalCollectionTelemetry::received(std::span<const std::uint8_t> body) {
    std::string state = "unsupported";
    try {
        // The view borrows the caller's bytes without copying them, so `body` must stay valid
        // throughout the call.
        const JsonValueReader reply =
            JsonValueReader::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        // The type is tested at each level before the value is read. A reply that is valid JSON
        // but no object, or that has no text under the key, simply keeps "unsupported".
        if (reply.json().is_object()) {
            const auto verdict = reply.object().optionalValue("journalDiagnosticsDelivery");
            if (verdict && verdict->json().is_string()) {
                const std::string text = verdict->string();
                if (std::find(verdicts.begin(), verdicts.end(), text) != verdicts.end()) state = text;
            }
        }
    } catch (...) {
        // Not JSON: no verdict.
    }
    setDelivery(std::move(state));
}

std::string JournalCollectionTelemetry::deliveryState() const {
    // Returns a copy made under the lock, so the caller's text is unaffected by a later
    // setDelivery().
    std::lock_guard guard(lock_);
    return delivery_;
}

void JournalCollectionTelemetry::setDelivery(std::string state) {
    std::lock_guard guard(lock_);
    delivery_ = std::move(state);
}

}  // namespace sorvanti
