#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "SorvantiAudio/Assets/PreparedPlaybackMP3Asset.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiCore/NormalizationPlanner.h"
#include "SorvantiSupport/Json.h"

// Release packages as the management server writes them, for the tests of the package readers,
// downloads and deployments. A package is built in three stages, and a test may change what
// each stage produces before handing it to the next:
//
//   CompactCompletePackage package;                  // valid: 3 BGM sources, 2 chime inputs
//   package.settings["maximumBoostDB"] = "12.000";   // 1. the documents (plain fields, JSON)
//   fixtures::PackageTree files = package.files();   // 2. every file below the package
//   files.erase("chimes/measurements/" + h + ".json");
//   JsonValue manifest = package.manifest(files);    // 3. the top-level manifest over the files
//   manifest["hotelRevision"] = 0;
//   std::string id = fixtures::writePackage(directory, files, writeJson(manifest));
//
// or simply `std::string id = package.write(directory);`. Digests that tie the documents
// together (receipt and asset manifest digests in the plan and manifests, the hotel-settings
// digest, release IDs, file sizes) are computed from what the earlier stage produced, so a
// change made in one stage stays consistent unless the test changes the later stage too.
//
// The MP3s are made with `lame` once per process; sizes, digests and receipts are the same in
// every process on one machine (the receipts repeat the decoder's OS text). Not thread-safe:
// one test uses one package object.
namespace sorvanti::fixtures {

// ---- Package trees ----

// One file of a package: bytes held in memory, or a file whose bytes are copied (so that large
// MP3s are never read into memory).
struct PackageFile {
    std::string bytes;
    std::filesystem::path copyOf;

    static PackageFile text(std::string bytes);
    static PackageFile copy(std::filesystem::path file);
    std::int64_t size() const;
    std::string sha256() const;
    // The bytes (read from the file for a copy).
    std::string content() const;
};

// The files of a package by path below its directory ("bgm/assets/<h>/source.mp3"), without
// the top-level "manifest.json". Ascending path order: the order manifests list files in.
using PackageTree = std::map<std::string, PackageFile>;

// The "files" array of a manifest over the tree: {"bytes", "path", "sha256"} per file,
// ascending by path.
JsonValue packageFileList(const PackageTree& files);

// Creates `directory` (its parent must exist, it must not) and writes every file of the tree,
// and `manifestBytes` as "manifest.json", all private (directories 0700, files 0600). Returns
// the release ID: the SHA-256 of `manifestBytes`. Throws std::filesystem::filesystem_error.
std::string writePackage(const std::filesystem::path& directory, const PackageTree& files,
                         const std::string& manifestBytes);

// ---- MP3 sources ----

// An MP3 file and what the device's 48 kHz preparation makes of it.
struct PackageMP3 {
    std::filesystem::path path;
    std::string sha256;
    std::int64_t bytes = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    PlaybackMP3Inspection inspection;

    // Inspects and prepares the file as the device does (it is decoded twice). Throws what
    // the inspection throws.
    static PackageMP3 of(const std::filesystem::path& file);
};

// The index-th of a family of distinct short MP3s (48 kHz stereo, 9600 + 481 × index frames,
// louder with each index, 0 ... 7), made once per process and shared: never change the file.
// Lengths differ modulo 6 frames, so that spans ending on any frame can be built from texts of
// whole seconds and fades in steps of 0.000125 s.
const PackageMP3& packageMP3(int index);

// The producer digest every fixture receipt names.
inline const std::string fixtureAssetToolSHA256(64, 'a');

// The compact MP3 asset "manifest.json" a server writes for the source: its sizes and format,
// plausible loudness measurements of the converter's rendering.
JsonValue compactAssetManifest(const PackageMP3& source);
// The loudness measurement receipt of the source's playback inspection: stereo `stereoLUFS`,
// mono 1 LU quieter, true peaks 0.1 dB above the decoded sample peaks, made by
// fixtureAssetToolSHA256.
JsonValue playbackReceipt(const PackageMP3& source, double stereoLUFS = -20);

// The MP3 sources of a package by SHA-256, each with the two documents a server writes for it
// (compactAssetManifest and playbackReceipt), made on first use and kept for a test's changes.
class PackageSources {
public:
    void add(const PackageMP3& source) { sources_.insert_or_assign(source.sha256, source); }
    // Removes the source and its documents.
    void erase(const std::string& sourceSHA256);
    void clear();
    bool contains(const std::string& sourceSHA256) const { return sources_.contains(sourceSHA256); }
    const std::map<std::string, PackageMP3>& all() const { return sources_; }

    // The documents of a source the set holds (std::out_of_range otherwise).
    JsonValue& assetManifest(const std::string& sourceSHA256);
    JsonValue& receipt(const std::string& sourceSHA256);
    JsonValue assetManifest(const std::string& sourceSHA256) const;
    JsonValue receipt(const std::string& sourceSHA256) const;

    // Adds "<prefix>assets/<s>/source.mp3", "<prefix>assets/<s>/manifest.json" and
    // "<prefix>measurements/<s>.json" for every source.
    void addFiles(PackageTree& files, const std::string& prefix) const;

private:
    std::map<std::string, PackageMP3> sources_;
    std::map<std::string, JsonValue> assetManifests_;
    std::map<std::string, JsonValue> receipts_;
};

// ---- Compact BGM release ----

// A compact BGM release ("manifest.json", "assets/<s>/{source.mp3,manifest.json}",
// "measurements/<s>.json"). The standard one: hotel "hotel-tokyo", route "mix", lane a in
// Asia/Tokyo plays "day" (sources 0 and 1) from 00:00 and "night" (source 2) from 18:00, lane
// b "lobby" (source 1) from 00:00; sources are packageMP3(0 ... 2).
class CompactBGMPackage {
public:
    static inline const std::string hotelID = "hotel-tokyo";

    CompactBGMPackage();

    LocalHotelProgramDefinition program;
    // One per playlist of the programme.
    std::map<std::string, NormalizationPolicy> policies;
    // The sources the package carries; the manifest's assets are exactly these.
    PackageSources sources;

    // The SHA-256 of packageMP3(index).
    static const std::string& hash(int index) { return packageMP3(index).sha256; }

    // Per source: the MP3, its asset manifest and its receipt.
    PackageTree files() const;
    // The manifest: fixed values, programme, policies, each source's three digests from the
    // tree (a missing file gives an empty digest), and the tree's file list.
    JsonValue manifest(const PackageTree& files) const;
    // writePackage of files() and manifest(files()).
    std::string write(const std::filesystem::path& directory) const;
};

// ---- Compact-complete release ----

// A compact-complete release: the compact BGM release under "bgm/", the chime plan
// "chimes/plan.json", and the chime sources' asset directories and receipts under "chimes/".
// The standard one: the standard BGM release, hotel revision 7, chime sources packageMP3(3) and
// packageMP3(4) as two inputs, and three entries at 09:00 (input 0), 12:30:15 (input 1) and
// 21:00 (input 0), clear of the schedule's changes at 00:00 and 18:00.
class CompactCompletePackage {
public:
    struct Input {
        std::string uploadID;
        std::string sourceSHA256;
        std::string filename = "chime.mp3";
    };
    struct Entry {
        std::string id;
        std::string label;
        std::string startsAt;
        std::string uploadID;
        std::string fadeOutSeconds = "1";
        std::string resumeFadeInSeconds = "2";
    };

    CompactCompletePackage();

    CompactBGMPackage bgm;
    std::int64_t hotelRevision = 7;
    std::string hotelName = "Hotel Tokyo";
    // The "settings" object of the plan's document.
    JsonValue settings;
    // The chime sources the package carries.
    PackageSources chimeSources;
    std::vector<Input> inputs;
    std::vector<Entry> entries;

    static const std::string& hash(int index) { return packageMP3(index).sha256; }

    // The plan document: slots repeating the BGM programme's lane schedules (lane "A" and "B",
    // "Asia/Tokyo"), the hotel's route and revision, the settings and entries, and each input
    // with the digests of the documents `files` writes for its source. An entry's
    // receiptSHA256 is its input's (empty for an unknown upload).
    JsonValue plan() const;
    // "bgm/..." (the BGM release's files and its manifest), "chimes/plan.json" (the plan as
    // compact sorted JSON) and, per chime source, "chimes/assets/<s>/{source.mp3,manifest.json}"
    // and "chimes/measurements/<s>.json".
    PackageTree files(const JsonValue& plan) const;
    PackageTree files() const { return files(plan()); }
    // The ten keys: fixed values, the BGM hotel, `hotelRevision`, the digests of
    // "bgm/manifest.json" and "chimes/plan.json" in the tree, the canonical hotel-settings
    // digest of that plan, and the tree's file list.
    JsonValue manifest(const PackageTree& files) const;
    std::string write(const std::filesystem::path& directory) const;
};

}  // namespace sorvanti::fixtures
