/*
 * Builds signed-off-looking release packages for tests: MP3s are generated on demand, JSON
 * documents are derived from their real digests and peaks, and the result is gathered as a tree of
 * relative paths before anything is written to disk. The manifests take their digests and sizes
 * from that tree, so the tree has to be complete before its manifest is made, and the same tree
 * must then be written. A test can change a document, a source or the tree between these steps,
 * and what is derived later follows the change. Generated MP3s are shared by the whole process
 * under a lock.
 */
#include "Fixtures/PackageFixtures.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Fixtures/MP3Fixtures.h"
#include "SorvantiAudio/Assets/PlaybackMP3AnalysisJson.h"
#include "SorvantiAudio/Assets/PreparedMP3Asset.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti::fixtures {
namespace {

namespace fs = std::filesystem;

// The bound for packageMP3, whose amplitude is 0.2 + 0.1 * index: the last index, 7, asks for 0.9,
// and one more would ask for 1.0.
constexpr std::int64_t packageMP3Count = 8;

// A path that is not in the tree gives an empty string instead of throwing, so a manifest can
// still be made from a tree a test has taken a file out of.
std::string digestOf(const PackageTree& files, const std::string& path) {
    const auto found = files.find(path);
    return found == files.end() ? std::string() : found->second.sha256();
}

// Hashes the text writeJson gives, which is also the text put in the package, so the result equals
// the digest of the file that holds the document.
std::string digestOf(const JsonValue& document) { return HotelReleaseFiles::hash(writeJson(document)); }

// Only the two arguments vary. The relative threshold is placed 10 below the integrated loudness,
// so -20 gives -30.
JsonValue measurement(double integrated, double truePeak) {
    return {{"state", "measured"},
            {"integratedLUFS", integrated},
            {"truePeakDBTP", truePeak},
            {"loudnessRangeLU", 4.5},
            {"relativeThresholdLUFS", integrated - 10}};
}

// Linear peak to decibels: 1.0 gives 0 and 0.5 about -6.02. Silence gets a floor of -90, because
// the logarithm of zero is minus infinity, which JSON cannot hold as a number.
double decibels(double peak) { return peak > 0 ? 20.0 * std::log10(peak) : -90.0; }

ScheduleEntry slot(const char* time, const std::string& playlist) { return ScheduleEntry(TimeOfDay(time), playlist); }

}  // namespace

// ---- Package trees ----

PackageFile PackageFile::text(std::string bytes) { return PackageFile{.bytes = std::move(bytes), .copyOf = {}}; }

// Keeps the path, not the content: the file is read when its size, digest or content is asked for
// and again when the package is written, so it must stay in place and unchanged until then. An
// empty path would turn the entry into one of literal bytes, as that is how the two kinds are told
// apart.
PackageFile PackageFile::copy(fs::path file) { return PackageFile{.bytes = {}, .copyOf = std::move(file)}; }

std::int64_t PackageFile::size() const {
    return copyOf.empty() ? static_cast<std::int64_t>(bytes.size()) : static_cast<std::int64_t>(fs::file_size(copyOf));
}

std::string PackageFile::sha256() const {
    return copyOf.empty() ? HotelReleaseFiles::hash(bytes) : sha256HexOfFile(copyOf.string());
}

std::string PackageFile::content() const {
    if (copyOf.empty()) return bytes;
    const std::vector<std::uint8_t> read = readFileBytes(copyOf.string());
    return std::string(read.begin(), read.end());
}

// The package's own top-level manifest is not in the tree at this point and so is not listed; it
// could not hold its own digest.
JsonValue packageFileList(const PackageTree& files) {
    JsonValue list = JsonValue::array();
    for (const auto& [path, file] : files) {
        list.push_back({{"path", path}, {"bytes", file.size()}, {"sha256", file.sha256()}});
    }
    return list;
}

// Returns the digest of the manifest bytes, which are written exactly as given and not checked
// against the tree, so a test may pass a manifest that disagrees with the files. The parent of the
// directory must exist, since only one level is created.
std::string writePackage(const fs::path& directory, const PackageTree& files, const std::string& manifestBytes) {
    const auto makeDirectory = [](const fs::path& path) {
        fs::create_directory(path);
        // Replacing the mode gives exactly owner read, write and search, whatever the umask of the
        // process left.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    };
    // symlink_status does not follow links, so a dangling symlink at this place also counts as
    // existing.
    if (fs::exists(fs::symlink_status(directory))) throw std::runtime_error("exists already: " + directory.string());
    makeDirectory(directory);
    const auto writeFile = [](const fs::path& path, const PackageFile& file) {
        if (file.copyOf.empty()) {
            writeFileBytes(path.string(), std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end()));
        } else {
            fs::copy_file(file.copyOf, path);
            // copy_file can carry over the source's mode; a read-only source would otherwise leave
            // a read-only copy in the package.
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        }
    };
    for (const auto& [path, file] : files) {
        fs::path location = directory;
        const fs::path relative(path);
        // Creates the parents one level at a time so that each gets the owner-only mode: for
        // "assets/ab/source.mp3" that is "assets", then "assets/ab". The loop stops before the
        // last part, the file name.
        for (auto part = relative.begin(); part != relative.end(); ++part) {
            if (std::next(part) == relative.end()) break;
            location /= *part;
            // Files that share a parent find it made already, and create only what is missing.
            if (!fs::exists(fs::symlink_status(location))) makeDirectory(location);
        }
        writeFile(directory / path, file);
    }
    writeFile(directory / "manifest.json", PackageFile::text(manifestBytes));
    return HotelReleaseFiles::hash(manifestBytes);
}

// ---- MP3 sources ----

PackageMP3 PackageMP3::of(const fs::path& file) {
    PackageMP3 result;
    result.path = file;
    result.sha256 = sha256HexOfFile(file.string());
    result.bytes = static_cast<std::int64_t>(fs::file_size(file));
    // The pass is given the digest taken above and the size and duration limits of
    // PreparedMP3Asset.
    const PlaybackMP3Pass pass =
        PlaybackMP3Pass::inspect(file.string(), result.sha256, PreparedMP3Asset::maximumSourceBytesLimit,
                                 PreparedMP3Asset::maximumSecondsLimit);
    // Rate and channel count describe the MP3 itself, while the inspection from prepare() below
    // supplies the frame count, peaks and PCM digest that the manifests and receipts quote.
    result.sampleRate = pass.native().inspection().sampleRate;
    result.channels = pass.native().inspection().channels;
    result.inspection = pass.prepare().inspection();
    return result;
}

// Makes each MP3 on first use and keeps it for the rest of the process. The returned reference
// stays valid while others are added, because std::map does not move its elements.
const PackageMP3& packageMP3(int index) {
    static std::mutex mutex;
    static std::unique_ptr<TemporaryDirectory> directory;
    static std::map<int, PackageMP3> made;
    if (index < 0 || index >= packageMP3Count) throw std::out_of_range("packageMP3 index");
    // Held while the file is made too, so two threads that ask for the same index get one file,
    // not two writers of the same name.
    const std::lock_guard lock(mutex);
    if (const auto found = made.find(index); found != made.end()) return found->second;
    if (!directory) directory = std::make_unique<TemporaryDirectory>();
    MP3FixtureSpec recipe;
    recipe.name = "package-" + std::to_string(index);
    recipe.sampleRate = 48000;
    // Length and amplitude both change with the index, so the sources differ in content and in the
    // hashes they are looked up by. Index 0 has 9600 frames, 0.2 s at 48 kHz; index 3 has 9600 +
    // 1443 = 11043 frames at amplitude 0.5.
    recipe.frames = 9600 + 481 * index;
    recipe.amplitude = 0.2 + 0.1 * index;
    const MP3Fixture fixture = makeMP3Fixture(directory->path(), recipe);
    // Stored only after the inspection succeeds, so a failure leaves no entry and the next call
    // tries again.
    return made.emplace(index, PackageMP3::of(fixture.path)).first->second;
}

JsonValue compactAssetManifest(const PackageMP3& source) {
    const std::string toolSHA256(64, '7');
    const std::int64_t frames = source.inspection.frames;
    // The PCM size is 8 bytes a frame, two channels of 4-byte floats: 11043 frames give 88344
    // bytes.
    const JsonValue asset = {{"schemaVersion", 1},
                             {"converterVersion", "ffmpeg-pcm48-stereo-f32-v1"},
                             {"sourceSHA256", source.sha256},
                             {"sourceBytes", source.bytes},
                             {"sourceSampleRate", source.sampleRate},
                             {"sourceChannels", source.channels},
                             {"pcmSHA256", source.inspection.decodedStereoSHA256},
                             {"pcmBytes", frames * 8},
                             {"frames", frames},
                             {"sampleRate", 48000},
                             {"channels", 2},
                             {"samplePeak", source.inspection.samplePeak},
                             {"converterOS", "ffmpeg-sha256:" + toolSHA256}};
    // Both measurements below start from this stereo sample peak. The stereo true peak is set 0.1
    // dB above it, so a sample peak of 0.5 is reported as about -5.92.
    const double peak = decibels(source.inspection.samplePeak);
    const JsonValue analysis = {
        {"schemaVersion", 1},
        {"analysisVersion", "ffmpeg-loudnorm-input-pcm48-stereo-and-meanmono-v1"},
        {"asset", asset},
        {"tool", {{"version", "ffmpeg 5.1.6"}, {"sha256", toolSHA256}, {"importerSHA256", std::string(64, '9')}}},
        {"measuredContentSHA256", source.inspection.decodedStereoSHA256},
        {"measurements", {{"stereo", measurement(-20, peak + 0.1)}, {"mono", measurement(-21, peak)}}},
        {"monoTransform", "(L+R)/2"},
        {"gainApplied", false},
        {"productionTargetLUFS", nullptr}};
    return {{"format", "sorvanti.compact-mp3-asset.v1"},
            {"sourceSHA256", source.sha256},
            {"sourceBytes", source.bytes},
            {"sourceSampleRate", source.sampleRate},
            {"sourceChannels", source.channels},
            {"analysis", analysis},
            {"playbackQualification", "nativeDecoderMeasurementNotQualified"}};
}

// Loudness is the caller's figure, not a measurement, with mono set 1 below stereo: -20 gives -21.
// The peaks do follow the decoded audio, and mono uses its own sample peak here, unlike in the
// asset manifest.
JsonValue playbackReceipt(const PackageMP3& source, double stereoLUFS) {
    const PlaybackMP3Inspection& inspection = source.inspection;
    JsonValue receipt = JsonValue::object();
    receipt["schemaVersion"] = 1;
    receipt["analysisVersion"] = "native-mp3-pcm48-f32le-loudnorm-v1";
    receipt["inspection"] = toJson(inspection);
    receipt["producer"] = {{"assetToolSHA256", fixtureAssetToolSHA256},
                           {"ffmpegSHA256", std::string(64, 'f')},
                           {"ffmpegVersion", "ffmpeg 5.1.6"}};
    receipt["measurements"] = {{"stereo", measurement(stereoLUFS, decibels(inspection.samplePeak) + 0.1)},
                               {"mono", measurement(stereoLUFS - 1, decibels(inspection.monoSamplePeak) + 0.1)}};
    receipt["gainApplied"] = false;
    receipt["productionTargetLUFS"] = nullptr;
    receipt["monoTransform"] = "float32:(L+R)*0.5";
    return receipt;
}

// ---- Sources ----

void PackageSources::erase(const std::string& sourceSHA256) {
    // The documents kept for the source go with it, so adding the same source again starts from
    // freshly derived ones.
    sources_.erase(sourceSHA256);
    assetManifests_.erase(sourceSHA256);
    receipts_.erase(sourceSHA256);
}

void PackageSources::clear() {
    sources_.clear();
    assetManifests_.clear();
    receipts_.clear();
}

// Makes the document on first use and keeps it, so what a test changes through the reference ends
// up in the package. A hash with neither a kept document nor a source throws from at().
JsonValue& PackageSources::assetManifest(const std::string& sourceSHA256) {
    if (!assetManifests_.contains(sourceSHA256)) {
        assetManifests_.emplace(sourceSHA256, compactAssetManifest(sources_.at(sourceSHA256)));
    }
    return assetManifests_.at(sourceSHA256);
}

JsonValue& PackageSources::receipt(const std::string& sourceSHA256) {
    if (!receipts_.contains(sourceSHA256)) receipts_.emplace(sourceSHA256, playbackReceipt(sources_.at(sourceSHA256)));
    return receipts_.at(sourceSHA256);
}

// Returns a kept document with its changes, or else derives one for this call without storing it.
JsonValue PackageSources::assetManifest(const std::string& sourceSHA256) const {
    const auto kept = assetManifests_.find(sourceSHA256);
    return kept != assetManifests_.end() ? kept->second : compactAssetManifest(sources_.at(sourceSHA256));
}

JsonValue PackageSources::receipt(const std::string& sourceSHA256) const {
    const auto kept = receipts_.find(sourceSHA256);
    return kept != receipts_.end() ? kept->second : playbackReceipt(sources_.at(sourceSHA256));
}

// The prefix is joined as plain text, so it must be empty or end in "/", as "chimes/" does. Being
// const, this uses the const accessors, which leave the kept documents untouched.
void PackageSources::addFiles(PackageTree& files, const std::string& prefix) const {
    for (const auto& [hash, source] : sources_) {
        files[prefix + "assets/" + hash + "/source.mp3"] = PackageFile::copy(source.path);
        files[prefix + "assets/" + hash + "/manifest.json"] = PackageFile::text(writeJson(assetManifest(hash)));
        files[prefix + "measurements/" + hash + ".json"] = PackageFile::text(writeJson(receipt(hash)));
    }
}

// ---- Compact BGM release ----

CompactBGMPackage::CompactBGMPackage()
    : program{.schemaVersion = 1,
              .deploymentStatus = "developmentOnly",
              .hotelID = hotelID,
              .revision = "rev-1",
              .route = PlaybackRoute::mix,
              .a = DailySchedule("Asia/Tokyo", {slot("00:00", "day"), slot("18:00", "night")}),
              .b = DailySchedule("Asia/Tokyo", {slot("00:00", "lobby")}),
              .gainA = 0.8,
              .gainB = 0.5,
              .masterGain = 0.4,
              .startupFadeFrames = 4800,
              .changeFadeOutFrames = 9600,
              .changeFadeInFrames = 9600,
              .playlists = {{.id = "day", .sourceHashes = {hash(0), hash(1)}},
                            {.id = "night", .sourceHashes = {hash(2)}, .order = PlaylistOrder::shuffle, .seed = 7},
                            {.id = "lobby", .sourceHashes = {hash(1)}}}},
      policies{{"day", {-16, -1, 6}}, {"night", {-20, -1, 12}}, {"lobby", {-23, -2, 0}}} {
    // Covers the indices the playlists name. Index 1 is in both "day" and "lobby" but is one
    // source, and so one set of files.
    for (int index = 0; index < 3; ++index) sources.add(packageMP3(index));
}

PackageTree CompactBGMPackage::files() const {
    PackageTree files;
    sources.addFiles(files, "");
    return files;
}

// The assets come from the sources but their digests from the tree, so an asset whose file was
// removed from the tree is still listed, with an empty digest.
JsonValue CompactBGMPackage::manifest(const PackageTree& files) const {
    JsonValue policyObject = JsonValue::object();
    for (const auto& [id, policy] : policies) policyObject[id] = policy.toJson();
    JsonValue assets = JsonValue::array();
    for (const auto& [hash, source] : sources.all()) {
        assets.push_back({{"sourceSHA256", hash},
                          {"manifestSHA256", digestOf(files, "assets/" + hash + "/manifest.json")},
                          {"measurementSHA256", digestOf(files, "measurements/" + hash + ".json")}});
    }
    return {{"schemaVersion", 1},
            {"artifactKind", "sorvanti-compact-bgm-release"},
            {"requiredPlayerCapability", "sorvanti-compact-mp3-v1"},
            {"program", program.toJson()},
            {"policies", policyObject},
            {"assets", assets},
            {"files", packageFileList(files)}};
}

// One tree serves both the manifest and the writing. The result is the digest of the manifest, the
// value a compact-complete release built on the same package records as its bgmReleaseID.
std::string CompactBGMPackage::write(const fs::path& directory) const {
    const PackageTree tree = files();
    return writePackage(directory, tree, writeJson(manifest(tree)));
}

// ---- Compact-complete release ----

CompactCompletePackage::CompactCompletePackage()
    : settings{{"targetLUFS", "-16"},
               {"maximumTruePeakDBTP", "-1"},
               {"maximumBoostDB", "6"},
               {"maximumDurationSeconds", "10"},
               {"scheduleOverlap", "resumePaused"},
               {"missedEvent", "skip"},
               {"interruptedEvent", "restartFromBeginning"}},
      inputs{{.uploadID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427", .sourceSHA256 = hash(3), .filename = "bell.mp3"},
             {.uploadID = "6fa459ea-ee8a-4ca4-894e-db77e160355e", .sourceSHA256 = hash(4), .filename = "gong.mp3"}},
      entries{{.id = "0b9c6d3e-41aa-4f7c-9d22-5a1e6b7c8d90",
               .label = "Morning",
               .startsAt = "09:00",
               .uploadID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
              {.id = "5f0e4a2b-9c1d-4e3f-8a7b-6c5d4e3f2a1b",
               .label = "Lunch",
               .startsAt = "12:30:15",
               .uploadID = "6fa459ea-ee8a-4ca4-894e-db77e160355e",
               .fadeOutSeconds = "0.5",
               .resumeFadeInSeconds = "1.5"},
              {.id = "c2d8f3a1-7b6e-4d5c-9a8b-1e2f3a4b5c6d",
               .label = "Evening",
               .startsAt = "21:00",
               .uploadID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
               .fadeOutSeconds = "0",
               .resumeFadeInSeconds = "0"}} {
    for (int index : {3, 4}) chimeSources.add(packageMP3(index));
}

// Derives the plan from the current settings, inputs and entries. The default schedules give three
// slots: "day" and "night" in lane A, "lobby" in lane B.
JsonValue CompactCompletePackage::plan() const {
    JsonValue slots = JsonValue::array();
    const auto addLane = [&slots](const std::string& lane, const DailySchedule& schedule) {
        for (const ScheduleEntry& entry : schedule.entries()) {
            slots.push_back({{"lane", lane},
                             {"startsAt", entry.startsAt.description()},
                             {"playlistID", entry.playlistID},
                             {"timeZone", "Asia/Tokyo"}});
        }
    };
    addLane("A", bgm.program.a);
    if (bgm.program.b) addLane("B", *bgm.program.b);

    // Entries name an upload, not a source, so this carries each input's receipt digest to them
    // and must be filled before the entries are listed.
    std::map<std::string, std::string> receiptByUpload;
    JsonValue inputList = JsonValue::array();
    for (const Input& input : inputs) {
        // An input may name a source that was never added or was erased; the accessors would throw
        // for it, so its digests are left empty instead.
        const bool known = chimeSources.contains(input.sourceSHA256);
        const std::string receiptSHA256 = known ? digestOf(chimeSources.receipt(input.sourceSHA256)) : "";
        const std::string manifestSHA256 = known ? digestOf(chimeSources.assetManifest(input.sourceSHA256)) : "";
        receiptByUpload[input.uploadID] = receiptSHA256;
        inputList.push_back({{"uploadID", input.uploadID},
                             {"filename", input.filename},
                             {"sourceSHA256", input.sourceSHA256},
                             {"preparationID", HotelReleaseFiles::hash("preparation:" + input.uploadID)},
                             {"manifestSHA256", manifestSHA256},
                             {"receiptSHA256", receiptSHA256}});
    }
    JsonValue entryList = JsonValue::array();
    for (const Entry& entry : entries) {
        // An entry whose upload matches no input keeps its place in the plan with an empty receipt
        // digest.
        const auto receipt = receiptByUpload.find(entry.uploadID);
        entryList.push_back({{"id", entry.id},
                             {"label", entry.label},
                             {"startsAt", entry.startsAt},
                             {"uploadID", entry.uploadID},
                             {"receiptSHA256", receipt == receiptByUpload.end() ? "" : receipt->second},
                             {"fadeOutSeconds", entry.fadeOutSeconds},
                             {"resumeFadeInSeconds", entry.resumeFadeInSeconds}});
    }
    return {{"schemaVersion", 1},
            {"planVersion", 1},
            {"artifactKind", "sorvanti-compact-chime-plan"},
            {"reviewID", std::string(64, 'b')},
            {"hotelSettings",
             {{"id", bgm.program.hotelID},
              {"name", hotelName},
              {"route", std::string(rawValue(bgm.program.route))},
              {"revision", hotelRevision},
              {"slots", slots}}},
            {"document", {{"settings", settings}, {"entries", entryList}}},
            {"inputs", inputList}};
}

// Takes the plan as an argument so that a test can alter it before it is packed.
PackageTree CompactCompletePackage::files(const JsonValue& plan) const {
    PackageTree files;
    const PackageTree bgmFiles = bgm.files();
    for (const auto& [path, file] : bgmFiles) files["bgm/" + path] = file;
    // Made from the tree without the "bgm/" prefix, so the paths inside it are relative to that
    // directory and match those of a standalone BGM release.
    files["bgm/manifest.json"] = PackageFile::text(writeJson(bgm.manifest(bgmFiles)));
    files["chimes/plan.json"] = PackageFile::text(writeJson(plan));
    chimeSources.addFiles(files, "chimes/");
    return files;
}

JsonValue CompactCompletePackage::manifest(const PackageTree& files) const {
    std::string hotelSettingsSHA256;
    if (const auto plan = files.find("chimes/plan.json"); plan != files.end()) {
        // The server's canonical form: compact, keys sorted, "/" raw. A plan a test broke on
        // purpose gets no digest.
        try {
            // Reads the plan back from the tree, so the digest follows a plan that was replaced
            // there.
            hotelSettingsSHA256 = digestOf(parseJson(plan->second.content()).at("hotelSettings"));
        } catch (const std::exception&) {
        }
    }
    return {{"schemaVersion", 1},
            {"artifactKind", "sorvanti-compact-complete-release"},
            {"requiredPlayerCapability", "sorvanti-compact-complete-v1"},
            {"deploymentStatus", "preparationOnly"},
            {"hotelID", bgm.program.hotelID},
            {"hotelRevision", hotelRevision},
            {"hotelSettingsSHA256", hotelSettingsSHA256},
            {"bgmReleaseID", digestOf(files, "bgm/manifest.json")},
            {"chimePlanSHA256", digestOf(files, "chimes/plan.json")},
            {"files", packageFileList(files)}};
}

// The manifest is derived last, from the finished tree, because it quotes digests of the nested
// BGM manifest and of the plan.
std::string CompactCompletePackage::write(const fs::path& directory) const {
    const PackageTree tree = files();
    return writePackage(directory, tree, writeJson(manifest(tree)));
}

}  // namespace sorvanti::fixtures
