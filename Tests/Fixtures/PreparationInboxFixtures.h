#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "SorvantiDelivery/Transport/Identity.h"
#include "SorvantiSupport/Json.h"

namespace sorvanti::fixtures {

// A valid compact-complete offer of the hotel: the content of a preparation root's
// "prepared-record.json".
JsonValue compactCompleteOffer(const std::string& hotelID, const std::string& releaseID, std::int64_t manifestBytes);

// Makes `root` a compact-complete preparation root as a finished download leaves it, without a
// server: "sync.lock", an empty "downloads", the identity (encoded as the download writes it),
// the offer record and the package written by `writePackage(directory)` (which returns the
// release ID) moved to "prepared/<releaseID>". Everything private. Returns the release ID.
template <typename PackageBuilder>
std::string writeCompactCompleteInbox(const std::filesystem::path& root, const Identity& identity,
                                      const PackageBuilder& package);

// The untyped part of writeCompactCompleteInbox, once the package sits in `written`.
std::string finishCompactCompleteInbox(const std::filesystem::path& root, const Identity& identity,
                                       const std::filesystem::path& written, const std::string& releaseID);

template <typename PackageBuilder>
std::string writeCompactCompleteInbox(const std::filesystem::path& root, const Identity& identity,
                                      const PackageBuilder& package) {
    std::filesystem::create_directories(root);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const std::filesystem::path written = root / "package-being-written";
    return finishCompactCompleteInbox(root, identity, written, package.write(written));
}

}  // namespace sorvanti::fixtures
