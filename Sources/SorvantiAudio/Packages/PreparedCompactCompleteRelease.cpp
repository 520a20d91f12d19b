/*
 * Loads a package by narrowing trust step by step: the expected ID proves the manifest, the
 * manifest proves every file on disk, and only then are the nested release, the chime plan and the
 * MP3s interpreted. One receipt ledger runs through background music and chimes, and one set of
 * expected paths collects what the content implies, to be compared with the manifest's list. The
 * plan's inputs are prepared on the worker pool and then turned into rules and normalised sources,
 * joined by rule ID. The finished value makes chime clips and an audition level from those two.
 */
#include "SorvantiAudio/Packages/PreparedCompactCompleteRelease.h"

#include <algorithm>
#include <optional>
#include <set>

#include "SorvantiAudio/Assets/AssetImporter.h"
#include "SorvantiAudio/Assets/PlaylistNormalization.h"
#include "SorvantiAudio/Assets/PreparedCompactMP3Asset.h"
#include "SorvantiAudio/Output/PCMAmplitudeBound.h"
#include "SorvantiAudio/Packages/CompactChimePlan.h"
#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiAudio/Program/ChimeOccupancy.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/Uuid.h"
#include "SorvantiSupport/WorkerPool.h"

namespace sorvanti {
namespace {

using ReleaseCase = HotelReleaseError::Case;
using ChimeCase = ChimeCandidateError::Case;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void require(bool condition, ReleaseCase failure) {
    if (!condition) throw HotelReleaseError(failure);
}

// The condition is evaluated before the call, so callers that look through an iterator must guard
// it with && in the same expression or in an earlier call.
void requireChime(bool condition, ChimeCase failure = ChimeCase::invalidManifest) {
    if (!condition) throw ChimeCandidateError(failure);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" (C3 A9)
// counts once.
std::size_t scalarCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The receipt check shared by every receipt of one load, background music and chimes alike:
// all of them must name one decoder OS and one asset-tool build, and a source seen twice must
// come with the same receipt. Every mismatch is PlaylistNormalizationError::contentMismatch.
class ReceiptLedger {
public:
    // Parsing comes before the digest comparison, so a receipt that is not valid JSON ends with
    // the parser's error, not contentMismatch. The ledger is changed only after all checks have
    // passed.
    void check(std::span<const std::uint8_t> receipt, const std::string& source, const std::string& digest) {
        const PlaybackMP3MeasurementReceipt decoded =
            PlaybackMP3MeasurementReceipt::fromJson(JsonObjectReader::parse(ReleasePackageFiles::text(receipt)));
        require(HotelReleaseFiles::hash(receipt) == digest);
        require(decoded.inspection.sourceSHA256 == source);
        const std::string& decoderOS = decoded.inspection.native.decoderOS;
        const std::string& assetTool = decoded.producer.assetToolSHA256;
        // An empty optional means no receipt has been accepted yet: the first one sets the decoder
        // OS and the asset tool, and later ones must equal it.
        require(!decoderOS_ || *decoderOS_ == decoderOS);
        require(!assetTool_ || *assetTool_ == assetTool);
        const auto known = receipts_.find(source);
        require(known == receipts_.end() || known->second == digest);
        decoderOS_ = decoderOS;
        assetTool_ = assetTool;
        receipts_[source] = digest;
    }

private:
    static void require(bool condition) {
        if (!condition) throw PlaylistNormalizationError(PlaylistNormalizationError::Case::contentMismatch);
    }

    std::optional<std::string> decoderOS_;
    std::optional<std::string> assetTool_;
    std::map<std::string, std::string> receipts_;
};

// A chime's frame source under the identity of its decoded PCM.
class CompactChimePCMIdentity final : public PCMFrameSource {
public:
    // Only the ID is replaced; rate, length and frames come from the wrapped source, which this
    // object holds for as long as it lives.
    CompactChimePCMIdentity(PCMFrameSourceHandle source, std::string id)
        : source_(std::move(source)), id_(std::move(id)) {}

    const std::string& id() const override { return id_; }
    std::int64_t sampleRate() const override { return source_->sampleRate(); }
    std::int64_t frameCount() const override { return source_->frameCount(); }
    StereoFrame frame(std::int64_t at) const override { return source_->frame(at); }

private:
    PCMFrameSourceHandle source_;
    std::string id_;
};

// What the plan's inputs gave: the prepared MP3 and receipt bytes of each source, each input by
// upload ID.
struct PreparedInputs {
    std::map<std::string, PreparedPlaybackMP3Asset> mp3s;
    std::map<std::string, Bytes> receipts;
    std::map<std::string, CompactChimePlan::Input> byUploadID;
};

// The first function reads and checks a receipt and decides whether inspection is needed, the
// second does the costly inspection and decoding, and the third moves the outcome into the result.
// The first and third change shared sets, maps and the ledger without a lock, so neither may run
// concurrently with itself; the second writes only to its own step.
PreparedInputs prepareInputs(const fs::path& chimes, const CompactChimePlan& plan, ReceiptLedger& ledger,
                             std::set<std::string>& expectedPaths, MP3DecodeMemo* memo, const CancelToken& cancel) {
    // What one input needs: its receipt, and whether it is the first to prepare its source (an
    // input is inspected only if it is the first with its (source, manifest digest) pair). A
    // source shared by inputs is decoded once.
    struct Step {
        Bytes receipt;
        bool prepares = false;
        std::optional<PreparedPlaybackMP3Asset> prepared;
    };
    const std::vector<CompactChimePlan::Input>& inputs = plan.inputs;
    // Sized once before the run, so references to the elements stay valid and each index has its
    // own slot.
    std::vector<Step> steps(inputs.size());
    std::set<std::pair<std::string, std::string>> inspected;
    std::set<std::string> preparedSources;
    PreparedInputs result;
    WorkerPool::shared()->run(
        inputs.size(),
        [&](std::size_t index) {
            const CompactChimePlan::Input& input = inputs[index];
            CompactChimePlan::checkInput(input);
            const std::string& source = input.sourceSHA256;
            Step& step = steps[index];
            step.receipt = HotelReleaseFiles::read(chimes / "measurements" / (source + ".json"),
                                                   PreparedCompactCompleteRelease::maximumReceiptBytes);
            ledger.check(step.receipt, source, input.receiptSHA256);
            // For inputs (s, m1), (s, m1) and (s, m2), the first inspects and prepares, the second
            // does neither, and the third inspects its other manifest digest without decoding s
            // again.
            const bool inspects = inspected.emplace(source, input.manifestSHA256).second;
            step.prepares = inspects && preparedSources.insert(source).second;
            return inspects;
        },
        [&](std::size_t index) {
            const CompactChimePlan::Input& input = inputs[index];
            const PreparedCompactMP3Asset asset = PreparedCompactMP3Asset::inspect(
                chimes / "assets" / input.sourceSHA256, input.manifestSHA256, MP3FilePlatform::system(), memo);
            // The directory is named after the source, but only the inspected manifest says which
            // MP3 it describes; the two must agree.
            require(asset.manifest().sourceSHA256 == input.sourceSHA256, ReleaseCase::corruptRelease);
            if (steps[index].prepares) steps[index].prepared.emplace(asset.preparePlayback48k());
        },
        [&](std::size_t index) {
            const CompactChimePlan::Input& input = inputs[index];
            const std::string& source = input.sourceSHA256;
            Step& step = steps[index];
            if (step.prepared) result.mp3s.emplace(source, std::move(*step.prepared));
            // A repeated source overwrites its entry with the same bytes, because the ledger has
            // already required an equal digest.
            result.receipts[source] = std::move(step.receipt);
            // Releases what is left of the step now, so receipts and prepared assets are not held
            // twice until the run ends.
            step = {};
            result.byUploadID.emplace(input.uploadID, input);
            // Inputs that share a source add the same three paths, which the set keeps once.
            expectedPaths.insert("chimes/assets/" + source + "/source.mp3");
            expectedPaths.insert("chimes/assets/" + source + "/manifest.json");
            expectedPaths.insert("chimes/measurements/" + source + ".json");
        },
        cancel);
    return result;
}

// Both members are filled together, one element per plan entry, and joined by the entry ID.
struct ChimeRules {
    std::vector<CompactChimeRule> rules;
    std::map<std::string, NormalizedPlaybackMP3Asset> sources;
};

// Each entry becomes a rule and its normalised source, in plan order; spans may neither cover
// a slot start nor overlap each other, across midnight too.
ChimeRules makeRules(const CompactChimePlan& plan, const PreparedInputs& inputs,
                     const CompactChimePlan::Settings& settings, std::vector<std::int64_t> slotStarts) {
    ChimeRules result;
    std::set<std::string> ids;
    ChimeOccupancy occupancy(std::move(slotStarts));
    for (const CompactChimePlan::Entry& entry : plan.document.entries) {
        // The ID becomes the key of the sources map, so a repeat is rejected before it could leave
        // a rule with another entry's source.
        requireChime(UUID::parse(entry.id, UUID::LetterCase::requireLowercase).has_value() && ids.insert(entry.id).second);
        requireChime(scalarCount(entry.label) <= 128);
        const auto input = inputs.byUploadID.find(entry.uploadID);
        // The entry names its receipt digest independently of the input, so an entry cannot be
        // paired with an upload measured differently.
        requireChime(input != inputs.byUploadID.end() && input->second.receiptSHA256 == entry.receiptSHA256);
        const std::string& source = input->second.sourceSHA256;
        const auto mp3 = inputs.mp3s.find(source);
        requireChime(mp3 != inputs.mp3s.end());
        const std::int64_t frames = mp3->second.inspection().frames;
        requireChime(frames <= settings.maximumDurationFrames);

        // Counted in frames since midnight. For a chime at second 28800 with 2 s fade-out, 10 s
        // length and 3 s fade-in at 48 kHz, start is 1382400000 and the span runs from 1382304000
        // to 1383024000.
        const std::int64_t start = CompactChimePlan::clock(entry.startsAt);
        const std::int64_t fadeOut = CompactChimePlan::frames(entry.fadeOutSeconds, CompactChimePlan::maximumFadeSeconds);
        const std::int64_t fadeIn =
            CompactChimePlan::frames(entry.resumeFadeInSeconds, CompactChimePlan::maximumFadeSeconds);
        // The start may be negative: a chime at second 0 with a 96000-frame fade-out begins its
        // span at -96000, in the previous day.
        occupancy.reserve(ChimeSpan{.start = start - fadeOut, .end = start + frames + fadeIn});

        // Keyed by entry, not by source, so two entries that play the same MP3 each have their own
        // normalised asset.
        result.sources.emplace(entry.id,
                               NormalizedPlaybackMP3Asset::prepare(mp3->second, inputs.receipts.at(source),
                                                                   input->second.receiptSHA256, settings.normalization));
        result.rules.push_back(CompactChimeRule{.id = entry.id,
                                                .label = entry.label,
                                                .sourceSHA256 = source,
                                                .pcmSHA256 = mp3->second.inspection().decodedStereoSHA256,
                                                .startsAtSecond = start / CompactChimePlan::sampleRate,
                                                .fadeOutFrames = fadeOut,
                                                .resumeFadeInFrames = fadeIn,
                                                .frames = frames});
    }
    return result;
}

}  // namespace

// The order matters: each step relies on what the one before has proved. Nothing is returned until
// every check has passed, so a caller never holds a partly verified release.
PreparedCompactCompleteRelease PreparedCompactCompleteRelease::load(const fs::path& directory,
                                                                    const std::string& expectedID,
                                                                    const std::string& hotelID,
                                                                    MP3DecodeMemo* memo,
                                                                    const CancelToken& cancel) {
    require(HotelReleaseFiles::validHash(expectedID), ReleaseCase::corruptRelease);
    ReleasePackageFiles::requireNames(directory, {"manifest.json", "bgm", "chimes"});
    const fs::path manifestURL = directory / "manifest.json";
    const Bytes bytes = HotelReleaseFiles::read(manifestURL, CompactCompleteReleaseManifest::maximumBytes);
    // The digest is compared before decoding, so JSON that does not belong to the expected ID is
    // never interpreted.
    require(HotelReleaseFiles::hash(bytes) == expectedID, ReleaseCase::corruptRelease);
    CompactCompleteReleaseManifest manifest = CompactCompleteReleaseManifest::decode(ReleasePackageFiles::text(bytes));
    (void)manifest.validate(hotelID);

    // Must come before the nested loads, which read files whose size, digest and privacy are
    // established here.
    verifyTree(directory, manifest, cancel);
    PreparedCompactHotelRelease bgm =
        PreparedCompactHotelRelease::load(directory / "bgm", manifest.bgmReleaseID, hotelID, memo, cancel);
    const LocalHotelProgramDefinition& program = bgm.manifest().program;

    const fs::path chimes = directory / "chimes";
    const Bytes planBytes = HotelReleaseFiles::read(chimes / "plan.json", CompactChimePlan::maximumBytes);
    const CompactChimePlan plan = CompactChimePlan::decode(ReleasePackageFiles::text(planBytes));
    // The plan is tied to the manifest by its digest, and to the already loaded programme by its
    // route, before its settings and inputs are used.
    plan.checkHeader(HotelReleaseFiles::hash(planBytes), manifest, hotelID, program.route);
    plan.checkHotelSettingsDigest(manifest.hotelSettingsSHA256);
    std::vector<std::int64_t> slotStarts = plan.slotStarts(program);
    const CompactChimePlan::Settings settings = plan.settings();
    plan.checkInputsMatchEntries();

    // These two are added by hand because neither the nested release's file list nor the plan's
    // inputs name them.
    std::set<std::string> expectedPaths = {"bgm/manifest.json", "chimes/plan.json"};
    ReceiptLedger ledger;
    for (const CompleteReleaseFile& file : bgm.manifest().files) expectedPaths.insert("bgm/" + file.path);
    // The background receipts enter the ledger first, so the chimes are measured against their
    // decoder OS and asset tool, and a source used on both sides must have the same receipt.
    for (const CompactHotelReleaseManifest::Asset& asset : bgm.manifest().assets) {
        const Bytes receipt = HotelReleaseFiles::read(directory / "bgm" / "measurements" / (asset.sourceSHA256 + ".json"),
                                                      maximumReceiptBytes);
        ledger.check(receipt, asset.sourceSHA256, asset.measurementSHA256);
    }
    const PreparedInputs inputs = prepareInputs(chimes, plan, ledger, expectedPaths, memo, cancel);
    std::set<std::string> listed;
    for (const CompleteReleaseFile& file : manifest.files) listed.insert(file.path);
    // The tree check compared the disk with the manifest; this compares the manifest with what the
    // content needs. Equality works both ways, so a listed but unused file fails just as a needed
    // but unlisted one does.
    require(listed == expectedPaths, ReleaseCase::corruptRelease);

    ChimeRules rules = makeRules(plan, inputs, settings, std::move(slotStarts));
    // Done last, so that a manifest replaced while the long decoding ran is noticed before the
    // release is returned.
    ReleasePackageFiles::requireUnchanged(manifestURL, bytes, CompactCompleteReleaseManifest::maximumBytes);
    return PreparedCompactCompleteRelease(expectedID, std::move(manifest), std::move(bgm), std::move(rules.rules),
                                          settings.policies, std::move(rules.sources));
}

void PreparedCompactCompleteRelease::verifyTree(const fs::path& directory,
                                                const CompactCompleteReleaseManifest& manifest,
                                                const CancelToken& cancel) {
    std::set<std::string> required = {"bgm", "chimes"};
    // The pointers refer to elements of the caller's manifest, which stays unchanged for the whole
    // call.
    std::map<std::string, const CompleteReleaseFile*> listed;
    for (const CompleteReleaseFile& file : manifest.files) {
        listed.emplace(file.path, &file);
        // Collects each parent directory: "chimes/assets/x/source.mp3" adds "chimes",
        // "chimes/assets" and "chimes/assets/x".
        for (std::size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
            required.insert(file.path.substr(0, slash));
        }
    }

    std::set<std::string> seenDirectories;
    std::set<std::string> seenFiles;
    // The digests are taken after the walk, several at a time, in the walk's order; a failure
    // of the walk counts after the digests of the files it passed before.
    std::vector<std::pair<fs::path, const CompleteReleaseFile*>> digests;
    const auto walk = [&] {
        // Depth first; only directories the manifest implies are entered, so the walk stays within
        // the depth of the listed paths.
        std::vector<std::string> pending = {""};
        while (!pending.empty()) {
            const std::string prefix = std::move(pending.back());
            pending.pop_back();
            for (const std::string& name : HotelReleaseFiles::names(prefix.empty() ? directory : directory / prefix)) {
                const std::string entry = prefix.empty() ? name : prefix + "/" + name;
                const fs::path location = directory / entry;
                // Directories are tested first, so a path listed as a file that is also the parent
                // of another counts as a directory, and the file count at the end then fails.
                if (required.contains(entry)) {
                    const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(location);
                    require(status && HotelReleaseFiles::isPrivateDirectory(*status), ReleaseCase::unsafePath);
                    seenDirectories.insert(entry);
                    pending.push_back(entry);
                } else if (entry == "manifest.json") {
                    // The manifest cannot list its own digest, and load has already checked it.
                    // The whole relative path is compared, so only the top-level one is skipped.
                    continue;
                } else if (const auto file = listed.find(entry); file != listed.end()) {
                    const std::optional<posix::FileStatus> status = HotelReleaseFiles::info(location);
                    require(status && HotelReleaseFiles::isPrivateFile(*status), ReleaseCase::unsafePath);
                    // The size is already at hand from the status, so a wrong length fails without
                    // the file being queued for hashing.
                    require(status->size == file->second->bytes, ReleaseCase::corruptRelease);
                    digests.emplace_back(location, file->second);
                    seenFiles.insert(entry);
                } else {
                    throw HotelReleaseError(ReleaseCase::corruptRelease);
                }
            }
        }
    };
    // Kept instead of thrown at once, so that a wrong digest among the files already passed is
    // reported in preference to it.
    std::exception_ptr walkFailure;
    try {
        walk();
    } catch (...) {
        walkFailure = std::current_exception();
    }
    // The failure takes one extra index after the last digest: with five files queued before the
    // walk failed there are six jobs, and index 5 rethrows it.
    WorkerPool::shared()->run(
        digests.size() + (walkFailure ? 1 : 0),
        [&](std::size_t index) {
            if (index == digests.size()) std::rethrow_exception(walkFailure);
            require(AssetImporter::sha256(digests[index].first) == digests[index].second->sha256,
                    ReleaseCase::corruptRelease);
        },
        [](std::size_t) {}, cancel);
    // Comparing counts is enough for files, since only listed paths enter seenFiles. This is where
    // a listed file or required directory absent from the disk is found, as the walk meets only
    // what exists.
    require(seenFiles.size() == listed.size() && seenDirectories == required, ReleaseCase::corruptRelease);
}

// Looks up the normalised source and the rule under the same ID and joins them: the first gives
// the frames, the second the identity.
PCMFrameSourceHandle PreparedCompactCompleteRelease::makeChimeClip(const std::string& ruleID,
                                                                   AudioRepresentation representation) const {
    const auto source = sources_.find(ruleID);
    requireChime(source != sources_.end(), ChimeCase::missingRule);
    const auto rule =
        std::find_if(rules_.begin(), rules_.end(), [&ruleID](const CompactChimeRule& r) { return r.id == ruleID; });
    requireChime(rule != rules_.end(), ChimeCase::missingRule);
    // The identity is the digest of the decoded stereo stream whichever representation is asked
    // for, so the mono and stereo clips of one rule carry the same ID.
    return std::make_shared<CompactChimePCMIdentity>(source->second.makeSource(representation), rule->pcmSHA256);
}

// The representation follows the programme's route, because mono and stereo bounds of the same
// chime can differ and the bound must describe what is played.
CompactAuditionLevel PreparedCompactCompleteRelease::quietAuditionLevel() const {
    const LocalHotelProgram& program = bgm_.program();
    const AudioRepresentation representation = program.definition().route == PlaybackRoute::independentMono
                                                   ? AudioRepresentation::mono
                                                   : AudioRepresentation::stereo;
    // Stays 0 without chimes, so the loop adds nothing to the programme's own bound.
    double loudestChime = 0;
    for (const auto& [id, source] : sources_) {
        loudestChime = std::max(loudestChime, source.samplePeakUpperBound(representation));
    }
    const double programBound = program.compactSamplePeakUpperBound();
    // The master gain is applied once to the loudest chime; one gain serves all of them, so the
    // loudest before it is also the loudest after.
    const double chimeBound = PCMAmplitudeBound::scale(loudestChime, program.definition().masterGain);
    // The larger bound is taken, not the sum: 0.5 for the programme and 0.7 for the chimes give a
    // level for 0.7.
    return CompactAuditionLevel(std::max(programBound, chimeBound));
}

}  // namespace sorvanti
