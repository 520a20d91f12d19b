#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../Transport/TransportTestSupport.h"
#include "Fixtures/ErrorOutcome.h"
#include "Fixtures/FakeReleaseEndpoints.h"
#include "Fixtures/ReleaseFixtures.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiDelivery/Download/DeviceDownload.h"
#include "SorvantiDelivery/Download/ReceiverRecords.h"
#include "SorvantiDelivery/Transport/Credential.h"
#include "SorvantiDelivery/Transport/Receiver.h"

namespace sorvanti::testing {

// One device and its management server for receive-cycle tests: an HTTPS fake server pinned by
// the credential, its release endpoints for the device, a release fixture of the credential's
// hotel, the credential file and a receiver data root ("inbox", not created) in a scratch
// directory. Not thread-safe but for the server, which answers on its own threads.
struct ReceiverSite {
    explicit ReceiverSite(int assetCount = 3, std::int64_t frames = fixtures::ReleaseFixture::assetFrames)
        : releases(assetCount, frames) {
        writeTestFile(credentialFile, [this] {
            const std::vector<std::uint8_t> bytes = encodeCredential(credential);
            return std::string(bytes.begin(), bytes.end());
        }());
    }

    ScratchDirectory scratch{"receiver-site"};
    PinnedServer pinned;
    Credential credential{"device-1", fixtures::ReleaseFixture::hotelID, sampleToken(), pinned.server->origin(),
                          pinned.authority.certificateBase64()};
    FakeReleaseEndpoints endpoints{*pinned.server, credential.deviceID, credential.hotelID};
    fixtures::ReleaseFixture releases;
    std::filesystem::path credentialFile = scratch / "credential.json";
    ReceiverLayout layout{scratch / "inbox"};

    // Serves the schema-2 release of the fixture assets at `indices`.
    PublishedRelease publish(const std::vector<int>& indices, const std::string& revision = "r1") {
        return endpoints.publish(releases.manifest(releases.normalizedDefinition(indices, revision)),
                                 releases.assetStore());
    }
    // Serves the release and makes the server assign it with `generation`.
    PublishedRelease assign(const std::vector<int>& indices, std::int64_t generation) {
        PublishedRelease published = publish(indices);
        endpoints.assign(published.assignment(generation));
        return published;
    }

    // One cycle through the program's entry.
    DeviceDownloadResult cycle(const CancelToken& cancel = {}) {
        return DeviceDownload::run(credentialFile, layout.root, cancel);
    }
    // One cycle of a receiver on `clock`.
    DeviceDownloadResult cycle(const Clock& clock) {
        Receiver receiver(credential, layout.root, clock);
        return receiver.run();
    }
    std::string outcomeOfCycle() {
        return outcomeOf([this] { (void)cycle(); });
    }

    std::optional<Installed> record() const { return read<Installed>(layout.record()); }
    std::optional<Pending> pending() const { return read<Pending>(layout.pending()); }
    void writeRecord(const JsonValue& record, const std::filesystem::path& path) const {
        std::filesystem::remove(path);
        writeTestFile(path, writeJson(record));
    }
    // The inbox store's selection (the store opened and closed around the read).
    std::optional<HotelReleaseSelection> storeSelection() const {
        HotelReleaseStore store(layout.store(), credential.hotelID, fixtures::ReleaseFixture::roomyLimits());
        return store.selection();
    }

private:
    template <typename Record>
    static std::optional<Record> read(const std::filesystem::path& path) {
        if (!std::filesystem::exists(path)) return std::nullopt;
        return Record::fromJson(JsonObjectReader::parse(readTestFile(path)));
    }
};

}  // namespace sorvanti::testing
