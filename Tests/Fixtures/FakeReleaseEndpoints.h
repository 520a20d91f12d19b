#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/FakeManagementServer.h"
#include "SorvantiAudio/ReleaseStore/DownloadedHotelRelease.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseManifest.h"

namespace sorvanti::testing {

// A complete release as the fake server publishes it.
struct PublishedRelease {
    std::string releaseID;
    // The published "manifest.json" bytes.
    std::string manifest;
    std::string hotelID;

    // The assignment that names this release.
    DownloadedHotelAssignment assignment(std::int64_t generation) const;
    // "/v1/device/releases/<releaseID>/manifest", and ".../assets/<hash>/original" and "/pcm".
    std::string manifestPath() const;
    std::string sourcePath(const std::string& sourceSHA256) const;
    std::string pcmPath(const std::string& sourceSHA256) const;
};

// How the fake server answers one assignment poll.
struct AssignmentAnswer {
    enum class Kind {
        assign,  // an envelope for the device, with `assignment` (none: no assignment key)
        reply,   // `reply` as it stands
        hold,    // waits until releaseHolds(), then answers as the standing answer says
    };
    Kind kind = Kind::assign;
    std::optional<DownloadedHotelAssignment> assignment;
    ScriptedReply reply;

    static AssignmentAnswer assign(std::optional<DownloadedHotelAssignment> assignment);
    static AssignmentAnswer raw(ScriptedReply reply);
    static AssignmentAnswer hold();
};

// One acknowledgement as the fake server received it, with the receipt's values when the body
// held them.
struct ReceivedAcknowledgement {
    std::string body;
    std::optional<std::int64_t> generation{};
    std::optional<std::int64_t> localGeneration{};
    std::optional<std::string> releaseID{};
    std::optional<std::string> state{};
};

// One request for a release file (manifest or asset) and the range it asked for.
struct ReleaseFileRequest {
    std::string path;
    std::optional<std::string> range{};

    bool operator==(const ReleaseFileRequest&) const = default;
};

// The complete-release routes of a FakeManagementServer for one device:
//   GET  "/v1/device/assignment"  the next scripted answer, then the standing assignment
//                                 (assign(); none at first) in the envelope
//                                 {"assignment"?, "deviceID", "hotelID"}
//   POST "/v1/device/installed"   the next scripted reply, then {"acknowledged": true,
//                                 "playbackAdopted": false}
//   GET  release files            what publish() put there, served with ETag and ranges as
//                                 FakeManagementServer::serveFile does
// Every request stays in the server's log; the readers below take it apart. Any thread may
// script and read; the routes hold the state by shared_ptr, so the server may outlive this
// object. Destroy it (or release its holds) before its server.
class FakeReleaseEndpoints {
public:
    static constexpr const char* assignmentPath = "/v1/device/assignment";
    static constexpr const char* installedPath = "/v1/device/installed";
    static constexpr const char* releasesPrefix = "/v1/device/releases/";

    FakeReleaseEndpoints(FakeManagementServer& server, std::string deviceID, std::string hotelID);
    // Releases every hold.
    ~FakeReleaseEndpoints();
    FakeReleaseEndpoints(const FakeReleaseEndpoints&) = delete;
    FakeReleaseEndpoints& operator=(const FakeReleaseEndpoints&) = delete;

    // The standing answer of every poll once the script is used up.
    void assign(std::optional<DownloadedHotelAssignment> assignment);
    // Answers for the next polls, in order.
    void scriptAssignments(std::vector<AssignmentAnswer> answers);
    void releaseHolds();
    // Waits until `count` polls have arrived (held ones included); false after `seconds` of real
    // time, a margin against a broken client only.
    bool waitForPolls(std::size_t count, double seconds = 60) const;

    // Replies for the next acknowledgements, in order.
    void scriptAcknowledgements(std::vector<ScriptedReply> replies);

    // Serves the release of `manifest` (its canonical bytes) with each asset's "original" and
    // "playback.caf" read from the asset store `assetStore` (directories
    // "<sourceSHA256>-pcm48-stereo-f32-v1"). Throws std::runtime_error for a missing file.
    PublishedRelease publish(const HotelReleaseManifest& manifest, const std::filesystem::path& assetStore);
    // Serves only these manifest bytes (for manifests the device must refuse before any asset).
    PublishedRelease publishManifest(std::string manifest, std::string hotelID);
    // Called on the server's thread with each release file request before it is answered.
    void observeFileRequests(std::function<void(const RecordedRequest&)> observer);

    std::size_t polls() const;
    std::vector<ReceivedAcknowledgement> acknowledgements() const;
    // Every release file request in arrival order.
    std::vector<ReleaseFileRequest> fileRequests() const;

private:
    struct State;
    FakeManagementServer& server_;
    std::shared_ptr<State> state_;
};

}  // namespace sorvanti::testing
