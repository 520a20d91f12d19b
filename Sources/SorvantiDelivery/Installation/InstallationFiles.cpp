#include "SorvantiDelivery/Installation/InstallationFiles.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/FileLock.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Text.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti::installation {
namespace {

using Case = InstallationError::Case;

[[noreturn]] void fail(Case errorCase) { throw InstallationError(errorCase); }

std::optional<posix::FileStatus> lstatOrFail(const std::string& path) {
    try {
        return posix::lstatPath(path);
    } catch (const posix::PosixError&) {
        fail(Case::unsafePath);
    }
}

// The path without its last component ("/a/b" for "/a/b/c"); empty when the last "/" is the
// leading one or there is none.
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool isOwnedByUser(const posix::FileStatus& status) { return status.owner == ::getuid(); }

}  // namespace

bool isInputName(std::string_view name) noexcept {
    return std::any_of(inputs.begin(), inputs.end(), [&](const PackageInput& input) { return input.packageName == name; });
}

std::string canonical(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.size() > pathLimit || !text::isValidUTF8(path)) {
        fail(Case::unsafePath);
    }
    // In UTF-8 a byte below 0x20 or 0x7F is always the scalar itself.
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        fail(Case::unsafePath);
    }
    // Empty, "." and ".." components (and the root alone) are refused here, links below.
    for (std::size_t start = 1;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece(path.data() + start, end - start);
        if (piece.empty() || piece == "." || piece == "..") fail(Case::unsafePath);
        if (end == path.size()) break;
        start = end + 1;
    }
    if (!posix::isCanonicalPath(path)) fail(Case::unsafePath);
    // A path whose first component is missing would hang directly below the root.
    const std::string first = path.substr(0, path.find('/', 1));
    if (!lstatOrFail(first)) fail(Case::unsafePath);
    return path;
}

bool present(const std::string& path) { return lstatOrFail(path).has_value(); }

posix::FileStatus statFile(const std::string& path, bool privateOnly) {
    canonical(path);
    const std::optional<posix::FileStatus> status = lstatOrFail(path);
    if (!status || status->type != posix::FileType::regular || !isOwnedByUser(*status) || status->linkCount != 1) {
        fail(Case::unsafePath);
    }
    if ((status->mode & (privateOnly ? 077U : 022U)) != 0) fail(Case::unsafePath);
    return *status;
}

posix::FileStatus directory(const std::string& path, bool create) {
    canonical(path);
    if (create && !present(path)) {
        const std::string parent = parentOf(path);
        if (parent.empty()) fail(Case::unsafePath);
        canonical(parent);
        const std::optional<posix::FileStatus> above = lstatOrFail(parent);
        if (!above || above->type != posix::FileType::directory || !isOwnedByUser(*above) || (above->mode & 022U) != 0) {
            fail(Case::unsafePath);
        }
        try {
            posix::createPrivateDirectory(path);
        } catch (const posix::PosixError&) {
            fail(Case::unsafePath);
        }
        flush(parent);
    }
    const std::optional<posix::FileStatus> status = lstatOrFail(path);
    if (!status || status->type != posix::FileType::directory || !isOwnedByUser(*status) || (status->mode & 077U) != 0) {
        fail(Case::unsafePath);
    }
    return *status;
}

namespace {

// The file that statFile() inspected, opened: its lstat record and a descriptor proven to be it.
struct InspectedFile {
    posix::FileStatus status;
    posix::FileDescriptor descriptor;
};

InspectedFile openInspected(const std::string& path, std::int64_t maximum, bool privateOnly) {
    const posix::FileStatus inspected = statFile(path, privateOnly);
    if (inspected.size < 0 || inspected.size > maximum) fail(Case::fileBudget);
    std::optional<posix::FileDescriptor> file;
    try {
        file = posix::openMatching(path, inspected, O_RDONLY);
    } catch (const posix::PosixError& error) {
        fail(error.call() == posix::SystemCall::open ? Case::unsafePath : Case::changedInput);
    }
    if (!file) fail(Case::changedInput);
    return InspectedFile{inspected, std::move(*file)};
}

}  // namespace

Bytes read(const std::string& path, std::int64_t maximum, bool privateOnly) {
    InspectedFile file = openInspected(path, maximum, privateOnly);
    // One byte beyond the inspected size is enough to see that the file grew; asking for exactly
    // that much reads a large file into one buffer without regrowing it.
    const auto size = static_cast<std::size_t>(file.status.size);
    posix::BoundedRead content = posix::readBounded(file.descriptor.get(), file.status.size, size + 1);
    if (content.exceeded || content.bytes.size() != size) fail(Case::changedInput);
    return std::move(content.bytes);
}

FileIdentity fileIdentity(const std::string& path, std::int64_t maximum, bool privateOnly) {
    InspectedFile file = openInspected(path, maximum, privateOnly);
    std::int64_t count = 0;
    const Sha256Digest sum = sha256OfDescriptor(file.descriptor.get(), [&](std::size_t chunk) {
        count += static_cast<std::int64_t>(chunk);
        if (count > file.status.size) fail(Case::changedInput);
    });
    if (count != file.status.size) fail(Case::changedInput);
    return FileIdentity{.sha256 = hexLower(sum), .bytes = count};
}

std::string digest(std::span<const std::uint8_t> bytes) { return Sha256::hex(bytes); }

Bytes json(const JsonValue& value) {
    const std::string text = writeJson(value, JsonStyle::compact, JsonSlashes::raw);
    return Bytes(text.begin(), text.end());
}

void publish(std::span<const std::uint8_t> bytes, const std::string& target, bool executable) {
    const std::uint32_t mode = executable ? 0700U : 0600U;
    if (present(target)) {
        const Bytes existing = read(target, comparisonLimit, true);
        if (!std::equal(existing.begin(), existing.end(), bytes.begin(), bytes.end())) fail(Case::changedInput);
        if ((statFile(target, true).mode & 0777U) != mode) fail(Case::changedInput);
        return;
    }
    const std::string parent = target.substr(0, target.rfind('/'));
    if (target.front() != '/' || parent.empty()) fail(Case::unsafePath);
    const std::string temporary = parent + "/" + delivery::preparationTemporaryPrefix + UUID::random().uppercaseString();
    posix::FileDescriptor file;
    try {
        file = posix::openPath(temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
    } catch (const posix::PosixError&) {
        fail(Case::writeFailed);
    }
    try {
        // The umask may have narrowed the mode; the package check wants it exactly.
        if (::fchmod(file.get(), mode) != 0) fail(Case::writeFailed);
        posix::writeAll(file.get(), bytes);
        posix::syncDescriptor(file.get());
        file.reset();
        moveExclusively(temporary, target);
        flush(parent);
    } catch (...) {
        file.reset();
        (void)::unlink(temporary.c_str());
        throw;
    }
    // After a move nothing is left at the temporary name; after a link fallback the old name
    // is gone too, unless its unlink failed, which moveExclusively reported.
}

void moveExclusively(const std::string& from, const std::string& to) {
    try {
        posix::renameExclusive(from, to);
        return;
    } catch (const posix::PosixError& error) {
        if (error.errorNumber() != EINVAL && error.errorNumber() != ENOSYS) fail(Case::writeFailed);
    }
    // The file system does not know the flag: link() refuses an existing target just as well,
    // but only for regular files.
    const std::optional<posix::FileStatus> source = lstatOrFail(from);
    if (!source || source->type != posix::FileType::regular) fail(Case::writeFailed);
    try {
        posix::linkPath(from, to);
        posix::removeFile(from);
    } catch (const posix::PosixError&) {
        fail(Case::writeFailed);
    }
}

void flush(const std::string& directory) {
    try {
        posix::syncDirectory(directory);
    } catch (const posix::PosixError&) {
        fail(Case::writeFailed);
    }
}

void removeLeftoverTemporaries(const std::string& directory) {
    try {
        delivery::removeSaveTemporaries(directory);
    } catch (const SyncError&) {
        fail(Case::writeFailed);
    }
}

Lease::Lease(std::string_view name, std::string_view directory) {
    const std::string lockPath = path(name, directory);
    try {
        fd_ = posix::openPath(lockPath, O_RDWR | O_CREAT, 0600);
    } catch (const posix::PosixError&) {
        fail(Case::unsafePath);
    }
    // Never on standard input, output or error; fd_ closes it on every failure below.
    if (fd_.get() < 3) fail(Case::unsafePath);
    const posix::FileStatus inspected = statFile(lockPath, true);
    try {
        if (!posix::fstatDescriptor(fd_.get()).isSameFile(inspected)) fail(Case::unsafePath);
    } catch (const posix::PosixError&) {
        fail(Case::unsafePath);
    }
    try {
        if (!tryLockExclusively(fd_.get(), lockPath)) fail(Case::ownerBusy);
    } catch (const posix::PosixError&) {
        fail(Case::ownerBusy);
    }
}

std::string Lease::path(std::string_view name, std::string_view directory) {
    return std::string(directory) + "/sorvanti-" + std::string(name) + "-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace sorvanti::installation
