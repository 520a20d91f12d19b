/*
 * Compares what is on disk with what a manifest or a loader expects, and turns each mismatch into
 * a HotelReleaseError. A listed file is checked from the outside in: its directories, its own
 * status, its size, then its digest. The list form runs that same check for each entry on the
 * shared pool.
 */
#include "SorvantiAudio/Packages/ReleasePackageFiles.h"

#include <algorithm>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti {
namespace {

using Case = HotelReleaseError::Case;

[[noreturn]] void fail(Case errorCase) { throw HotelReleaseError(errorCase); }

}  // namespace

void ReleasePackageFiles::requireNames(const std::filesystem::path& directory,
                                       const std::set<std::string>& expected) {
    if (HotelReleaseFiles::names(directory) != expected) fail(Case::corruptRelease);
}

void ReleasePackageFiles::verifyListed(const std::filesystem::path& root, const CompleteReleaseFile& file) {
    const std::vector<std::string_view> names = parts(file.path);
    std::filesystem::path directory = root;
    // Stops before the last part, which is the file itself. For "bgm/assets/x/original" it checks
    // "bgm", "bgm/assets" and "bgm/assets/x"; a path with no slash checks no directory.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        directory /= std::string(names[i]);
        const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(directory);
        if (!status || !HotelReleaseFiles::isPrivateDirectory(*status)) fail(Case::unsafePath);
    }
    const std::filesystem::path location = root / file.path;
    const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(location);
    if (!status || !HotelReleaseFiles::isPrivateFile(*status)) fail(Case::unsafePath);
    // The size is compared first, so a damaged package is refused without reading it.
    if (status->size != file.bytes) fail(Case::corruptRelease);
    if (AssetImporter::sha256(location) != file.sha256) fail(Case::corruptRelease);
}

void ReleasePackageFiles::verifyListed(const std::filesystem::path& root, const std::vector<CompleteReleaseFile>& files,
                                       const CancelToken& cancel) {
    // The second callback is empty because a check yields no result to collect: it either returns
    // or throws.
    WorkerPool::shared()->run(
        files.size(), [&](std::size_t index) { verifyListed(root, files[index]); }, [](std::size_t) {}, cancel);
}

void ReleasePackageFiles::requireUnchanged(const std::filesystem::path& document,
                                           std::span<const std::uint8_t> expected, std::int64_t maximum) {
    const std::vector<std::uint8_t> again = HotelReleaseFiles::read(document, maximum);
    // The form of equal with both end iterators also compares the lengths, so a document that was
    // cut short or extended fails too.
    if (!std::equal(again.begin(), again.end(), expected.begin(), expected.end())) fail(Case::corruptRelease);
}

bool ReleasePackageFiles::hasExactKeys(const JsonValue& value, std::initializer_list<std::string_view> keys) {
    // Equal counts plus every key being present means the sets are equal, provided `keys` has no
    // repeats. An object with a and c has the right count for {a, b} but fails on b.
    if (!value.is_object() || value.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(),
                       [&value](std::string_view key) { return value.contains(std::string(key)); });
}

// The views point into the caller's characters, so they are valid only as long as that string is.
std::vector<std::string_view> ReleasePackageFiles::parts(std::string_view path) {
    std::vector<std::string_view> result;
    for (;;) {
        const std::size_t slash = path.find('/');
        // Without a slash the count is npos, which takes the whole rest. "a//b" gives "a", "" and
        // "b", and an empty path gives one empty part.
        result.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return result;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace sorvanti
