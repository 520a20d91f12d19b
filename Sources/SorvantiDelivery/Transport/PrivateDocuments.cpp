/*
 * Turns JSON documents into bytes, and reads private ones back only after the file's type, owner,
 * link count and mode have been checked.
 */
#include "SorvantiDelivery/Transport/PrivateDocuments.h"

#include <string>

#include <unistd.h>

#include "SorvantiDelivery/Transport/DeliveryFiles.h"

namespace sorvanti::delivery {

std::vector<std::uint8_t> encoded(const JsonValue& document) {
    const std::string text = writeJson(document, JsonStyle::compact, JsonSlashes::raw);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

void requirePrivateFile(const std::filesystem::path& path, SyncError::Case violation) {
    // The mask 077 keeps the group and other bits: mode 0640 leaves 040 and is refused, while 0600
    // leaves 0 and passes.
    const posix::FileStatus status = info(path);
    // Only the owner's own bits are left free: a 0400 document is as private as a 0600 one.
    if (status.type != posix::FileType::regular || status.owner != ::getuid() || status.linkCount != 1 ||
        (status.mode & 077) != 0) {
        throw SyncError(violation);
    }
}

std::vector<std::uint8_t> readPrivateDocument(const std::filesystem::path& path, SyncError::Case violation) {
    requirePrivateFile(path, violation);
    return read(path, privateDocumentLimit);
}

}  // namespace sorvanti::delivery
