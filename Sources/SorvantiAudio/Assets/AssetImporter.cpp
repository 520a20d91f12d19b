/*
 * Turns a source file into an asset directory named after the source's hash, and re-checks such
 * directories. ingest works in a staging directory inside the store: it copies and hashes the
 * source, converts the copy, reads the result back, writes the manifest, syncs and finally
 * renames. Because the name comes from the content, a second import of the same bytes meets the
 * first one, either before converting or at the rename, and both meetings go through verified.
 * That method trusts no manifest value until the files bear it out.
 */
#include "SorvantiAudio/Assets/AssetImporter.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "SorvantiPlatform/PlatformOSVersion.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/FileSystem.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using Case = AssetImportError::Case;

// Also sets how often copying reports progress, and so how soon a callback that throws can stop
// it.
constexpr std::size_t chunkSize = 262144;

[[noreturn]] void fail(Case errorCase) { throw AssetImportError(errorCase); }

// Upper-case digits are refused, since hashes are compared as text and form part of the directory
// name.
bool validHash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A NUL inside the path would cut it short at c_str(), and the system calls would act on a
// different path.
bool isLocalFileLocation(const fs::path& path) {
    const std::string& text = path.native();
    return !text.empty() && text.find('\0') == std::string::npos;
}

// What lstat saw of the source; a change in any field means the file changed under the copy.
struct SourceSnapshot {
    // Device and inode together identify the file, so a replacement of equal size and times is
    // still noticed.
    std::uint32_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    // A program can set the modification time back, but doing so updates the status change time.
    std::int64_t statusChangeSeconds = 0;
    std::int64_t statusChangeNanoseconds = 0;
    friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

// lstat does not follow links, so a symbolic link is refused here like a directory or a device.
SourceSnapshot sourceSnapshot(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) fail(Case::invalidSource);
    return {static_cast<std::uint32_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),   static_cast<std::int64_t>(status.st_mtim.tv_sec),
            status.st_mtim.tv_nsec,                      static_cast<std::int64_t>(status.st_ctim.tv_sec),
            status.st_ctim.tv_nsec};
}

// Size of a regular file that is not a symbolic link; a missing file passes on as PosixError.
std::int64_t byteCount(const fs::path& path) {
    std::optional<posix::FileStatus> status = posix::lstatPath(path);
    if (!status) throw posix::PosixError(posix::SystemCall::lstat, ENOENT);
    if (status->type != posix::FileType::regular || status->size < 0) fail(Case::corruptCache);
    return status->size;
}

struct CopyResult {
    std::string hash;
    // Counted from what was read, so that ingest can hold it against the size in the snapshot.
    std::int64_t bytes = 0;
};

// One pass over the source: copy into a new private file and hash what was copied.
CopyResult copyAndHash(const fs::path& source, const fs::path& destination, std::int64_t limit,
                       const AssetImportProgress& progress) {
    // Should a FIFO have taken the source's place since the snapshot, a blocking open would wait
    // for a writer. Non-blocking, it returns, and the type check refuses it.
    posix::FileDescriptor input = posix::openPath(source, O_RDONLY | O_NONBLOCK);
    if (posix::fstatDescriptor(input.get()).type != posix::FileType::regular) fail(Case::sourceChanged);
    posix::FileDescriptor output;
    try {
        output = posix::createPrivateFile(destination);
    } catch (const posix::PosixError&) {
        fail(Case::invalidSource);
    }
    Sha256 digest;
    std::vector<std::uint8_t> chunk(chunkSize);
    std::int64_t total = 0;
    while (true) {
        std::size_t count = posix::readSome(input.get(), chunk.data(), chunk.size());
        if (count == 0) break;
        if (progress) progress(AssetImportPhase::copyingOriginal);
        total += static_cast<std::int64_t>(count);
        // Counted as the bytes arrive because the source may grow after its size was checked. The
        // chunk that passes the limit is not written.
        if (total > limit) fail(Case::sourceTooLarge);
        posix::writeAll(output.get(), chunk.data(), count);
        // Hashes the same buffer that was written, so the hash belongs to the copy even if the
        // source changes meanwhile.
        digest.update(chunk.data(), count);
    }
    return {digest.finishHex(), total};
}

void syncFile(const fs::path& path) {
    posix::FileDescriptor descriptor = posix::openPath(path, O_RDONLY);
    posix::syncDescriptor(descriptor.get());
}

// Removes the staging directory when the import ends, whatever the outcome.
class StagingGuard {
public:
    explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
    // After a successful rename the path no longer exists and nothing is removed. The error_code
    // overload is used because a destructor must not throw while another failure unwinds.
    ~StagingGuard() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would delete the directory when it goes out of scope, while the import still uses it.
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;

private:
    fs::path path_;
};

// Uses `version` even for an asset whose manifest names the external converter; verified insists
// on this exact name.
std::string directoryName(const std::string& sourceHash) {
    return sourceHash + "-" + std::string(AssetImporter::version);
}

}  // namespace

bool AssetImporter::supportsConverter(std::string_view converterVersion) {
    return converterVersion == version || converterVersion == externalConverterVersion;
}

std::string AssetImporter::sha256(const fs::path& file) { return sha256HexOfFile(file.string()); }

ImportedAsset AssetImporter::ingest(const fs::path& source, const fs::path& store, const AssetImportLimits& limits,
                                    const std::optional<std::string>& expectedSHA256,
                                    const AssetImportProgress& progress) {
    if (!isLocalFileLocation(source) || !isLocalFileLocation(store)) fail(Case::invalidSource);
    const SourceSnapshot before = sourceSnapshot(source);
    if (before.size < 1) fail(Case::invalidSource);
    if (before.size > limits.maximumSourceBytes()) fail(Case::sourceTooLarge);
    // A malformed expected hash can never match, so it is refused before the source is copied.
    if (expectedSHA256 && !validHash(*expectedSHA256)) fail(Case::hashMismatch);

    const fs::path stagingRoot = store / ".staging";
    fs::create_directories(store);
    fs::create_directories(stagingRoot);
    // The random name keeps parallel imports apart. Staging lies inside the store because a rename
    // cannot cross file systems.
    const fs::path staging = stagingRoot / UUID::random().uppercaseString();
    posix::createPrivateDirectory(staging);
    // Created only once the directory is ours: if its creation fails, nothing that belongs to
    // another import is deleted.
    StagingGuard guard(staging);

    // Both operands are bounded by 2^40.
    requireSpace(store, limits.freeSpaceReserveBytes() + before.size);

    const fs::path original = staging / "original";
    const CopyResult copy = copyAndHash(source, original, limits.maximumSourceBytes(), progress);
    const SourceSnapshot after = sourceSnapshot(source);
    // A source that grows from 1000 to 1200 bytes during the copy fails on the snapshot, and a
    // copy of the wrong length fails on the byte count.
    if (after != before || copy.bytes != before.size) fail(Case::sourceChanged);
    if (expectedSHA256 && *expectedSHA256 != copy.hash) fail(Case::hashMismatch);

    const fs::path target = store / directoryName(copy.hash);
    // Possible only now, since the name needs the hash. On a hit the staged copy is dropped by the
    // guard.
    if (posix::lstatPath(target)) {
        ImportedAsset existing = verified(target, copy.hash, limits.maximumOutputFrames(), true);
        // Found before converting: only our own converter's output is adopted.
        if (existing.manifest.converterVersion != version) fail(Case::corruptCache);
        return existing;
    }

    const fs::path playback = staging / "playback.caf";
    // Converts the staged copy, not the source, so the playback file stems from the very bytes
    // that were hashed.
    const AssetConversion conversion = convert(original, playback, store, limits, progress);
    if (progress) progress(AssetImportPhase::verifying);
    const PCMInspection inspection = inspectPCM(playback);
    // Exact equality is intended: both peaks are the largest magnitude among the same 32-bit
    // samples.
    if (inspection.frames != conversion.frames || inspection.peak != conversion.peak) {
        fail(Case::incompleteConversion);
    }

    AssetManifest manifest;
    manifest.schemaVersion = 1;
    manifest.converterVersion = std::string(version);
    manifest.sourceSHA256 = copy.hash;
    // Equal to the number of bytes copied, as checked above.
    manifest.sourceBytes = before.size;
    manifest.sourceSampleRate = conversion.rate;
    manifest.sourceChannels = conversion.channels;
    manifest.pcmSHA256 = sha256(playback);
    manifest.pcmBytes = byteCount(playback);
    manifest.frames = conversion.frames;
    manifest.sampleRate = 48000;
    manifest.channels = 2;
    manifest.samplePeak = conversion.peak;
    manifest.converterOS = operatingSystemVersionString();
    const std::string encoded = manifest.encoded();
    const fs::path manifestPath = staging / "manifest.json";
    posix::replaceFileAtomically(
        manifestPath, std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));

    // The files, then the directory's entries, must be durable before the directory becomes
    // visible under its final name: a crash must never publish a half-written asset.
    syncFile(original);
    syncFile(playback);
    syncFile(manifestPath);
    posix::syncDirectory(staging);

    if (progress) progress(AssetImportPhase::publishing);
    try {
        posix::renameExclusive(staging, target);
    } catch (const posix::PosixError& error) {
        // Another import published the same source first. Its directory is verified and returned,
        // and our staging directory is removed by the guard.
        if (error.errorNumber() == EEXIST) return verified(target, copy.hash, limits.maximumOutputFrames(), true);
        fail(Case::publishFailed);
    }
    // The rename itself must survive a crash, in the store and in the staging area.
    posix::syncDirectory(store);
    posix::syncDirectory(stagingRoot);
    return {target, manifest, false};
}

// Runs from cheap to costly: name, manifest, file sizes, hashes, then the samples.
ImportedAsset AssetImporter::verified(const fs::path& directory, const std::string& expectedSourceHash,
                                      std::int64_t maximumFrames, bool reused) {
    if (!validHash(expectedSourceHash)) fail(Case::corruptCache);
    // A path with a trailing slash has an empty filename and is refused here too.
    if (directory.filename().string() != directoryName(expectedSourceHash)) fail(Case::corruptCache);
    const fs::path manifestPath = directory / "manifest.json";
    if (byteCount(manifestPath) > largestManifestBytes) fail(Case::corruptCache);
    posix::FileDescriptor descriptor = posix::openPath(manifestPath, O_RDONLY | O_NONBLOCK);
    // Bounded again although the size was just checked, because the file may change between that
    // check and this read.
    posix::BoundedRead bytes = posix::readBounded(descriptor.get(), largestManifestBytes);
    if (bytes.exceeded) fail(Case::corruptCache);
    const AssetManifest manifest =
        AssetManifest::decode(std::string_view(reinterpret_cast<const char*>(bytes.bytes.data()), bytes.bytes.size()));

    // The caller's frame limit applies as well as the absolute one, so a valid asset can fail
    // under a smaller limit.
    if (manifest.schemaVersion != 1 || !supportsConverter(manifest.converterVersion) ||
        manifest.sourceSHA256 != expectedSourceHash || !validHash(manifest.pcmSHA256) || manifest.frames < 1 ||
        manifest.frames > maximumFrames || manifest.frames > AssetImportLimits::largestOutputFrames ||
        manifest.sourceBytes < 1 || manifest.pcmBytes < 1 || manifest.sampleRate != 48000 || manifest.channels != 2 ||
        !std::isfinite(manifest.samplePeak) || !(manifest.samplePeak >= 0 && manifest.samplePeak <= 1)) {
        fail(Case::corruptCache);
    }
    const fs::path original = directory / "original";
    const fs::path playback = directory / "playback.caf";
    // Comparing sizes first spares hashing two large files when one is plainly wrong.
    if (byteCount(original) != manifest.sourceBytes || byteCount(playback) != manifest.pcmBytes) {
        fail(Case::corruptCache);
    }
    if (sha256(original) != manifest.sourceSHA256 || sha256(playback) != manifest.pcmSHA256) {
        fail(Case::corruptCache);
    }
    // Matching hashes show only that the bytes are those the manifest names; this shows that its
    // frame count and peak describe them.
    const PCMInspection inspection = inspectPCM(playback);
    if (inspection.frames != manifest.frames || inspection.peak != manifest.samplePeak) fail(Case::corruptCache);
    return {directory, manifest, reused};
}

}  // namespace sorvanti
