/*
 * Ties a data directory to one credential through a small JSON file: the first bind writes it, and
 * later binds compare against it. The comparison is the defaulted equality over all four fields,
 * so an anchor gained or lost refuses the directory just as another device does. Looking for the
 * file, listing the directory and saving are separate steps, which is why the caller must hold the
 * directory's lock across the call.
 */
#include "SorvantiDelivery/Transport/Identity.h"

#include <algorithm>
#include <vector>

#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDelivery/Transport/SyncError.h"

namespace sorvanti {

JsonValue Identity::toJson() const {
    JsonValue document = JsonValue::object();
    document["deviceID"] = deviceID;
    document["hotelID"] = hotelID;
    document["serverURL"] = serverURL;
    setIfPresent(document, "trustAnchorSHA256", trustAnchorSHA256);
    return document;
}

Identity Identity::fromJson(const JsonObjectReader& object) {
    return {.deviceID = object.string("deviceID"),
            .hotelID = object.string("hotelID"),
            .serverURL = object.string("serverURL"),
            .trustAnchorSHA256 = object.optionalString("trustAnchorSHA256")};
}

void Identity::bind(const std::filesystem::path& directory, const Binding& binding) const {
    const std::filesystem::path file = directory / binding.file;
    if (delivery::exists(file)) {
        if (binding.privateFile) delivery::requirePrivateFile(file, SyncError::Case::invalidState);
        const std::vector<std::uint8_t> bytes = delivery::read(file, fileLimit);
        const Identity stored = fromJson(
            JsonObjectReader::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        if (stored != *this) throw SyncError(SyncError::Case::invalidState);
        return;
    }
    // A save cut short while binding would otherwise leave the directory unbindable for good.
    delivery::removeSaveTemporaries(directory);
    // Listed only after the temporaries are gone, so they do not count as foreign. A single name
    // outside ownEntries refuses the directory, so one already filled without an identity is not
    // claimed.
    for (const std::string& name : posix::listDirectory(directory)) {
        if (std::find(binding.ownEntries.begin(), binding.ownEntries.end(), name) == binding.ownEntries.end()) {
            throw SyncError(SyncError::Case::invalidState);
        }
    }
    delivery::save(delivery::encoded(toJson()), file);
}

}  // namespace sorvanti
