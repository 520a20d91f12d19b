/*
 * Publishes complete releases on a fake management server and plays the assignment and
 * acknowledgement side of it for one device. The route handlers share one mutex-guarded state with
 * the test-facing methods: tests queue answers there, and each poll or acknowledgement takes the
 * next one or falls back to a default. Publishing installs file routes and returns the release's
 * identity but assigns nothing, so a test passes the result's assignment() to assign() or to a
 * scripted answer. Polls are counted in the state, whereas acknowledgements and file requests are
 * reconstructed from the server's log when asked for.
 */
#include "Fixtures/FakeReleaseEndpoints.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiSupport/Json.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti::testing {
namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

// The size is that of the stored manifest bytes, so it agrees with what the manifest route serves.
// The generation is the caller's choice; one release can be assigned under several.
DownloadedHotelAssignment PublishedRelease::assignment(std::int64_t generation) const {
    return {.hotelID = hotelID,
            .generation = generation,
            .releaseID = releaseID,
            .manifestBytes = static_cast<std::int64_t>(manifest.size()),
            .programSchema = 2};
}

// The three path builders are also used to install the routes, so a test that compares them with
// logged requests sees the same strings.
std::string PublishedRelease::manifestPath() const {
    return FakeReleaseEndpoints::releasesPrefix + releaseID + "/manifest";
}

std::string PublishedRelease::sourcePath(const std::string& sourceSHA256) const {
    return FakeReleaseEndpoints::releasesPrefix + releaseID + "/assets/" + sourceSHA256 + "/original";
}

std::string PublishedRelease::pcmPath(const std::string& sourceSHA256) const {
    return FakeReleaseEndpoints::releasesPrefix + releaseID + "/assets/" + sourceSHA256 + "/pcm";
}

// The kind stays at its default, assign. An empty optional is a real answer here: it reports no
// assignment even while a standing one exists.
AssignmentAnswer AssignmentAnswer::assign(std::optional<DownloadedHotelAssignment> assignment) {
    AssignmentAnswer answer;
    answer.assignment = std::move(assignment);
    return answer;
}

AssignmentAnswer AssignmentAnswer::raw(ScriptedReply reply) {
    AssignmentAnswer answer;
    answer.kind = Kind::reply;
    answer.reply = std::move(reply);
    return answer;
}

AssignmentAnswer AssignmentAnswer::hold() {
    AssignmentAnswer answer;
    answer.kind = Kind::hold;
    return answer;
}

struct FakeReleaseEndpoints::State {
    std::string deviceID;
    std::string hotelID;

    // Guards the script queues, counters, flag and observer below. The two IDs above are written
    // before the routes are installed and only read afterwards, so they need no lock.
    mutable std::mutex mutex;
    // Shared by held polls and waitForPolls(), which wait for different conditions. Notifications
    // therefore go to all waiters, since waking just one could pick the wrong one.
    mutable std::condition_variable changed;
    std::optional<DownloadedHotelAssignment> standing;
    std::deque<AssignmentAnswer> assignments;
    std::deque<ScriptedReply> acknowledgements;
    std::size_t polls = 0;
    // A count rather than a flag, so that a release frees the polls already held and never has to
    // be reset for later ones.
    std::uint64_t releases = 0;
    bool closed = false;
    std::function<void(const RecordedRequest&)> fileObserver;

    ScriptedReply envelope(const std::optional<DownloadedHotelAssignment>& assignment) const {
        JsonValue body = JsonValue::object();
        body["deviceID"] = deviceID;
        body["hotelID"] = hotelID;
        if (assignment) body["assignment"] = assignment->toJson();
        return ScriptedReply::text(200, writeJson(body), {{"Content-Type", "application/json"}});
    }

    ScriptedReply poll() {
        std::unique_lock lock(mutex);
        // Counted and announced before the answer is chosen, so that waitForPolls() sees a poll
        // that is about to be held.
        ++polls;
        changed.notify_all();
        // The standing answer is the fallback; a scripted answer replaces it completely and is
        // used up by this poll.
        AssignmentAnswer next = AssignmentAnswer::assign(standing);
        if (!assignments.empty()) {
            next = std::move(assignments.front());
            assignments.pop_front();
        }
        if (next.kind == AssignmentAnswer::Kind::reply) return next.reply;
        if (next.kind == AssignmentAnswer::Kind::hold) {
            // Remembers the count on arrival. A poll that sees 2 wakes when releaseHolds() makes
            // it 3, while a hold that arrives afterwards sees 3 and waits for 4. Once closed is
            // set, holds do not wait at all.
            const std::uint64_t seen = releases;
            changed.wait(lock, [&] { return closed || releases != seen; });
            // Waiting gives up the mutex, so assign() can run meanwhile. The standing assignment
            // is read after waking, and the held poll reports the newest one.
            return envelope(standing);
        }
        return envelope(next.assignment);
    }

    ScriptedReply acknowledge() {
        std::lock_guard lock(mutex);
        if (!acknowledgements.empty()) {
            ScriptedReply reply = std::move(acknowledgements.front());
            acknowledgements.pop_front();
            return reply;
        }
        return ScriptedReply::text(200, R"({"acknowledged":true,"playbackAdopted":false})",
                                   {{"Content-Type", "application/json"}});
    }

    // The observer is copied under the lock but called without it, so it may call assign(),
    // polls() and other methods that take this non-recursive mutex without deadlocking. A call
    // already under way can still use the old observer after it has been replaced.
    void observe(const RecordedRequest& request) {
        std::function<void(const RecordedRequest&)> observer;
        {
            std::lock_guard lock(mutex);
            observer = fileObserver;
        }
        if (observer) observer(request);
    }
};

FakeReleaseEndpoints::FakeReleaseEndpoints(FakeManagementServer& server, std::string deviceID, std::string hotelID)
    : server_(server), state_(std::make_shared<State>()) {
    // The IDs must be in place before the routes below are installed, because a request may arrive
    // on the server's thread straight after that.
    state_->deviceID = std::move(deviceID);
    state_->hotelID = std::move(hotelID);
    // The handlers capture the shared state and not this object, which keeps them valid after
    // destruction.
    server.route("GET", assignmentPath, [state = state_](const RecordedRequest&) { return state->poll(); });
    server.route("POST", installedPath, [state = state_](const RecordedRequest&) { return state->acknowledge(); });
}

FakeReleaseEndpoints::~FakeReleaseEndpoints() {
    // Setting the flag under the mutex prevents a lost wake-up: a poll cannot check its condition,
    // miss the change and then go to sleep.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
}

// Does not wake held polls; they pick up the new value when releaseHolds() is called or this
// object is destroyed.
void FakeReleaseEndpoints::assign(std::optional<DownloadedHotelAssignment> assignment) {
    std::lock_guard lock(state_->mutex);
    state_->standing = std::move(assignment);
}

void FakeReleaseEndpoints::scriptAssignments(std::vector<AssignmentAnswer> answers) {
    std::lock_guard lock(state_->mutex);
    // Appends to whatever is still queued, so repeated calls extend the script.
    for (AssignmentAnswer& answer : answers) state_->assignments.push_back(std::move(answer));
}

void FakeReleaseEndpoints::releaseHolds() {
    std::lock_guard lock(state_->mutex);
    ++state_->releases;
    state_->changed.notify_all();
}

bool FakeReleaseEndpoints::waitForPolls(std::size_t count, double seconds) const {
    std::unique_lock lock(state_->mutex);
    // The count runs from construction, not from this call: to wait for one further poll, pass
    // polls() + 1. The result is the condition itself, so a count already reached returns true at
    // once.
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->polls >= count; });
}

void FakeReleaseEndpoints::scriptAcknowledgements(std::vector<ScriptedReply> replies) {
    std::lock_guard lock(state_->mutex);
    for (ScriptedReply& reply : replies) state_->acknowledgements.push_back(std::move(reply));
}

// The manifest route is installed first, then two routes for each asset. If a file is missing, the
// exception leaves the routes installed up to that point in place.
PublishedRelease FakeReleaseEndpoints::publish(const HotelReleaseManifest& manifest,
                                               const std::filesystem::path& assetStore) {
    PublishedRelease published = publishManifest(manifest.encoded(), manifest.program.hotelID);
    for (const AssetManifest& asset : manifest.assets) {
        const auto directory = assetStore / (asset.sourceSHA256 + "-" + std::string(AssetImporter::version));
        for (const auto& [path, file] : {std::pair{published.sourcePath(asset.sourceSHA256), "original"},
                                         std::pair{published.pcmPath(asset.sourceSHA256), "playback.caf"}}) {
            // Each file is read once, here, and its buffer is shared by all requests to the route.
            // Later changes in the asset store are not served.
            auto content = std::make_shared<const std::string>(contentOf(directory / file));
            // The digest comes from the bytes read, not from the manifest, so a file altered in
            // the store is served with the digest of its altered content.
            const std::string digest = Sha256::hex(std::string_view(*content));
            server_.route("GET", path, [state = state_, content, digest](const RecordedRequest& request) {
                state->observe(request);
                return ScriptedReply::file(content, digest, request.header("Range"));
            });
        }
    }
    return published;
}

PublishedRelease FakeReleaseEndpoints::publishManifest(std::string manifest, std::string hotelID) {
    // Braced initializers are evaluated in order, so the release ID is hashed before the manifest
    // string is moved. Reordering the members of PublishedRelease would break this.
    PublishedRelease published{.releaseID = Sha256::hex(std::string_view(manifest)),
                               .manifest = std::move(manifest),
                               .hotelID = std::move(hotelID)};
    // A copy, because the returned release keeps its own manifest for sizes and comparisons.
    auto content = std::make_shared<const std::string>(published.manifest);
    server_.route("GET", published.manifestPath(),
                  [state = state_, content, digest = published.releaseID](const RecordedRequest& request) {
                      state->observe(request);
                      return ScriptedReply::file(content, digest, request.header("Range"));
                  });
    return published;
}

void FakeReleaseEndpoints::observeFileRequests(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(state_->mutex);
    state_->fileObserver = std::move(observer);
}

std::size_t FakeReleaseEndpoints::polls() const {
    std::lock_guard lock(state_->mutex);
    return state_->polls;
}

std::vector<ReceivedAcknowledgement> FakeReleaseEndpoints::acknowledgements() const {
    std::vector<ReceivedAcknowledgement> received;
    for (const RecordedRequest& request : server_.requests(installedPath)) {
        ReceivedAcknowledgement entry{.body = request.body};
        // A body that cannot be read still gives an entry, so the result has one entry per logged
        // request. Values are filled in order, and those read before an error stay set.
        try {
            const JsonObjectReader receipt = JsonObjectReader::parse(request.body);
            entry.generation = receipt.optionalInt64("generation");
            entry.localGeneration = receipt.optionalInt64("localGeneration");
            entry.releaseID = receipt.optionalString("releaseID");
            entry.state = receipt.optionalString("state");
        } catch (const JsonError&) {
            // Kept with its body only: the test looks at the raw request.
        }
        received.push_back(std::move(entry));
    }
    return received;
}

std::vector<ReleaseFileRequest> FakeReleaseEndpoints::fileRequests() const {
    std::vector<ReleaseFileRequest> files;
    for (const RecordedRequest& request : server_.requests()) {
        // Matching is by path prefix alone, whichever release the path names. The range is kept as
        // sent, and is empty when the request had no such header.
        if (request.path.starts_with(releasesPrefix)) files.push_back({request.path, request.header("Range")});
    }
    return files;
}

}  // namespace sorvanti::testing
