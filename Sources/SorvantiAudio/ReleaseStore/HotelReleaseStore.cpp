#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

#include <set>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseError(errorCase); }

// Absolute, without "." or ".." and without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& directory) {
    std::filesystem::path path = std::filesystem::absolute(directory).lexically_normal();
    if (path.has_parent_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

struct StoreIdentity {
    std::int64_t schemaVersion = 1;
    std::string hotelID;
};

std::vector<std::uint8_t> encodedIdentity(const std::string& hotelID) {
    JsonValue object = JsonValue::object();
    object["hotelID"] = hotelID;
    object["schemaVersion"] = 1;
    const std::string text = writeJson(object);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The identity check of opening: none when "identity.json" is absent.
std::optional<StoreIdentity> readIdentity(const std::filesystem::path& root, const std::string& hotelID) {
    const std::filesystem::path path = root / "identity.json";
    if (!HotelReleaseFiles::info(path)) return std::nullopt;
    const std::vector<std::uint8_t> bytes = HotelReleaseFiles::read(path, HotelReleaseStore::documentLimit);
    const JsonObjectReader object =
        JsonObjectReader::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    StoreIdentity identity{.schemaVersion = object.int64("schemaVersion"), .hotelID = object.string("hotelID")};
    if (identity.schemaVersion != 1) fail(Case::foreignStore);
    if (identity.hotelID != hotelID) fail(Case::wrongHotel);
    return identity;
}

// A directory without identity is taken over only when nothing but the lock file is there.
void requireOnlyLockFile(const std::filesystem::path& root) {
    for (const std::string& name : HotelReleaseFiles::names(root)) {
        if (name != "writer.lock") fail(Case::foreignStore);
    }
}

void requirePrivateDirectory(const std::filesystem::path& path) {
    const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(path);
    if (!status || !HotelReleaseFiles::isPrivateDirectory(*status)) fail(Case::unsafePath);
}

}  // namespace

HotelReleaseStore::HotelReleaseStore(const std::filesystem::path& directory, std::string hotelID,
                                     HotelReleaseLimits limits)
    : hotelID_(std::move(hotelID)), limits_(limits) {
    if (!HotelReleaseFiles::validID(hotelID_)) fail(Case::invalidIdentity);
    root_ = standardized(directory);
    HotelReleaseFiles::directory(root_);
    if (!readIdentity(root_, hotelID_)) requireOnlyLockFile(root_);
    try {
        openLocked();
    } catch (...) {
        close();
        throw;
    }
}

void HotelReleaseStore::openLocked() {
    const std::filesystem::path lockPath = root_ / "writer.lock";
    try {
        lock_ = FileLock::tryAcquire(lockPath);
    } catch (const posix::PosixError& error) {
        if (error.call() == posix::SystemCall::flock) fail(Case::alreadyOpen);
        fail(Case::unsafePath);
    }
    if (!lock_) fail(Case::alreadyOpen);
    // The lock file must be the private file lstat sees at its name: not a link, not shared.
    const std::optional<posix::FileStatus> named = HotelReleaseFiles::info(lockPath);
    posix::FileStatus held;
    try {
        held = lock_->status();
    } catch (const posix::PosixError& error) {
        throw HotelReleaseError::makeStorage(error.errorNumber());
    }
    if (!named || !HotelReleaseFiles::isPrivateFile(*named) || !named->isSameFile(held) ||
        !HotelReleaseFiles::isPrivateFile(held)) {
        fail(Case::unsafePath);
    }

    // Under the lock: another opener may have created the identity since the first look.
    if (!HotelReleaseFiles::info(root_ / "identity.json")) {
        requireOnlyLockFile(root_);
        HotelReleaseFiles::write(encodedIdentity(hotelID_), root_ / "identity.json");
    }
    readIdentity(root_, hotelID_);
    HotelReleaseFiles::directory(releasesDirectory());
    HotelReleaseFiles::directory(stagingDirectory());
    HotelReleaseFiles::flushDirectory(root_);
}

HotelReleaseStore::~HotelReleaseStore() { close(); }

void HotelReleaseStore::close() noexcept { lock_.reset(); }

void HotelReleaseStore::requireOpen() const {
    if (!lock_) fail(Case::closed);
    requirePrivateDirectory(root_);
    requirePrivateDirectory(releasesDirectory());
    requirePrivateDirectory(stagingDirectory());
}

}  // namespace sorvanti
