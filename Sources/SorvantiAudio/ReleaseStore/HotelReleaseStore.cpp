#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"

#include <set>

#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseError(errorCase); }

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

// The temporary file of an identity being written: the prefix and an upper-case UUID.
constexpr std::string_view identityTemporaryPrefix = ".identity-write-";

// A private file named as the temporary of an identity write.
bool isIdentityTemporary(const std::filesystem::path& root, const std::string& name) {
    if (!name.starts_with(identityTemporaryPrefix) ||
        !UUID::parse(std::string_view(name).substr(identityTemporaryPrefix.size()),
                     UUID::LetterCase::requireUppercase)) {
        return false;
    }
    const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(root / name);
    return status && HotelReleaseFiles::isPrivateFile(*status);
}

// A directory without identity is taken over only when nothing but the lock file is there;
// before the lock is held, temporaries of an identity write cut short may be there too.
void requireOnlyLockFile(const std::filesystem::path& root, bool allowingIdentityTemporaries) {
    for (const std::string& name : HotelReleaseFiles::names(root)) {
        if (name == "writer.lock" || (allowingIdentityTemporaries && isIdentityTemporary(root, name))) continue;
        fail(Case::foreignStore);
    }
}

// What a first open that was killed while writing the identity left behind; nothing else.
void removeIdentityTemporaries(const std::filesystem::path& root) {
    for (const std::string& name : HotelReleaseFiles::names(root)) {
        if (!isIdentityTemporary(root, name)) continue;
        try {
            posix::removeFile(root / name);
        } catch (const posix::PosixError& error) {
            throw HotelReleaseError::makeStorage(error.errorNumber());
        }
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
    root_ = HotelReleaseFiles::standardized(directory);
    HotelReleaseFiles::directory(root_);
    if (!readIdentity(root_, hotelID_)) requireOnlyLockFile(root_, true);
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
        removeIdentityTemporaries(root_);
        requireOnlyLockFile(root_, false);
        // Through a synced temporary file: a first open cut short never leaves a partial
        // identity that would stop every later open.
        HotelReleaseFiles::publish(encodedIdentity(hotelID_), root_ / "identity.json", identityTemporaryPrefix, true);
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
