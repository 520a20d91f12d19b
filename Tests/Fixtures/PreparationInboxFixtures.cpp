/*
 * Turns an already written package into the state a finished download leaves. The package
 * directory is renamed into place first, its manifest is measured there, and the offer record is
 * built from that size, so that record and disk agree. Identity and offer go through the same
 * document encoder before they reach the disk.
 */
#include "Fixtures/PreparationInboxFixtures.h"

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti::fixtures {

namespace fs = std::filesystem;

JsonValue compactCompleteOffer(const std::string& hotelID, const std::string& releaseID, std::int64_t manifestBytes) {
    JsonValue offer = JsonValue::object();
    offer["releaseID"] = releaseID;
    offer["hotelID"] = hotelID;
    offer["requiredPlayerCapability"] = "sorvanti-compact-complete-v1";
    offer["manifestBytes"] = manifestBytes;
    offer["chimesIncluded"] = true;
    offer["preparationOnly"] = true;
    offer["receiverVerified"] = false;
    offer["playbackAdopted"] = false;
    return offer;
}

std::string finishCompactCompleteInbox(const fs::path& root, const Identity& identity, const fs::path& written,
                                       const std::string& releaseID) {
    const auto text = [](const JsonValue& document) {
        const std::vector<std::uint8_t> bytes = delivery::encoded(document);
        return std::string(bytes.begin(), bytes.end());
    };
    posix::createPrivateDirectory(root / "prepared");
    posix::createPrivateDirectory(root / "downloads");
    // A rename keeps the package's private modes and copies no bytes. It needs "prepared" to exist
    // already and `written` to be on the same filesystem as `root`.
    fs::rename(written, root / "prepared" / releaseID);
    const auto manifestBytes = static_cast<std::int64_t>(fs::file_size(root / "prepared" / releaseID / "manifest.json"));
    testing::writeTestFile(root / "sync.lock", "");
    testing::writeTestFile(root / "compact-complete-identity.json", text(identity.toJson()));
    testing::writeTestFile(root / "prepared-record.json",
                           text(compactCompleteOffer(identity.hotelID, releaseID, manifestBytes)));
    return releaseID;
}

}  // namespace sorvanti::fixtures
