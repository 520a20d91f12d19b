#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvantiAudio/Packages/CompactCompleteReleaseManifest.h"
#include "SorvantiAudio/Program/ChimeCandidateManifest.h"
#include "SorvantiAudio/Program/LocalHotelProgramDefinition.h"
#include "SorvantiCore/NormalizationPlanner.h"

namespace sorvanti {

// The chime plan "chimes/plan.json" of a compact-complete release: the hotel's settings with
// the background music's schedule slots, the chime settings, the chime entries and the uploaded
// inputs they play. Only the compact-complete loader reads it; the loader runs the checks below
// in its own order. Times of day, loudness values, durations and fades are texts; only the
// versions and the hotel revision are JSON integers.
//
// The hotel-settings digest is the SHA-256 of the "hotelSettings" object written again as this
// code base's canonical compact JSON (no white space, keys sorted by their UTF-8 bytes at
// every level, "/" and every non-ASCII character raw, control characters as \u00xx), not of
// the bytes as they stand in the file. A server that writes these documents must produce the
// same bytes for the digest to match.
//
// Error kinds below: "invalid" is HotelReleaseError::invalidManifest; "chime-invalid",
// "unsupported" and "collision" the ChimeCandidateError cases invalidManifest,
// unsupportedPolicy and collision. Plain values; any thread.
struct CompactChimePlan {
    static constexpr std::int64_t maximumBytes = 262144;
    static constexpr std::int64_t sampleRate = 48000;
    static constexpr std::int64_t maximumFadeSeconds = 60;
    static constexpr std::int64_t maximumDurationSeconds = 86400;

    struct Slot {
        std::string lane;
        std::string startsAt;
        std::string playlistID;
        std::string timeZone;
    };
    struct Hotel {
        std::string id;
        std::string name;
        std::string route;
        std::int64_t revision = 0;
        std::vector<Slot> slots;
    };
    struct Entry {
        std::string id;
        std::string label;
        std::string startsAt;
        std::string uploadID;
        std::string receiptSHA256;
        std::string fadeOutSeconds;
        std::string resumeFadeInSeconds;
    };
    struct Input {
        std::string uploadID;
        std::string filename;
        std::string sourceSHA256;
        std::string preparationID;
        std::string manifestSHA256;
        std::string receiptSHA256;
    };
    struct Document {
        std::map<std::string, std::string> settings;
        std::vector<Entry> entries;
    };
    // What the "settings" object gives every chime.
    struct Settings {
        ChimeCandidatePolicies policies;
        NormalizationPolicy normalization;
        std::int64_t maximumDurationFrames = 0;
    };

    std::int64_t schemaVersion = 0;
    std::int64_t planVersion = 0;
    std::string artifactKind;
    std::string reviewID;
    Hotel hotelSettings;
    Document document;
    std::vector<Input> inputs;
    // The SHA-256 of the canonical form of the "hotelSettings" object as parsed.
    std::string hotelSettingsDigest;

    // Parses the bytes (JsonError), checks the key sets: the top level and "hotelSettings",
    // "document", every slot, entry and input exactly their record's keys, the three lists
    // arrays (invalid otherwise; the keys of "settings" are checked by `settings`), then reads
    // the values with their JSON types, "settings" an object of strings (JsonError).
    static CompactChimePlan decode(std::string_view bytes);

    // Schema 1, "sorvanti-compact-chime-plan", plan version 1 ... 127, a valid review digest,
    // `planSHA256` equal to the manifest's chimePlanSHA256, the hotel's ID `hotelID`, its
    // revision the manifest's, a name of at most 1024 Unicode scalars, the route's raw value
    // `route`'s, then 1 ... 2880 slots, 1 ... 32 inputs and 1 ... 32 entries. Throws invalid.
    void checkHeader(const std::string& planSHA256, const CompactCompleteReleaseManifest& manifest,
                     const std::string& hotelID, PlaybackRoute route) const;
    // Throws invalid unless the hotel-settings digest is `expected`.
    void checkHotelSettingsDigest(const std::string& expected) const;
    // The start frames of every slot, in document order, after checking the slots (clock texts
    // chime-invalid; lane "A" or "B", "Asia/Tokyo", a valid playlist ID, no lane with two slots
    // at one start: invalid) and that each lane's slots repeat the programme's schedule of that
    // lane exactly, on whole minutes in "Asia/Tokyo" (lane "B" none without schedule b): invalid.
    std::vector<std::int64_t> slotStarts(const LocalHotelProgramDefinition& program) const;
    // The settings: exactly the seven keys, no value above 64 characters, each policy one of
    // its two values (unsupported); the loudness values and the maximum duration in range
    // (chime-invalid); a maximum duration of more than 0 frames (invalid).
    Settings settings() const;
    // Throws invalid unless the inputs' upload IDs, in document order, are the entries' distinct
    // upload IDs in ascending byte order.
    void checkInputsMatchEntries() const;
    // Throws invalid unless the upload ID is a lower-case canonical UUID, the file name 1 ... 255
    // bytes and the four digests valid.
    static void checkInput(const Input& input);

    // ---- Text syntaxes (each failure chime-invalid) ----

    // "HH:MM" or "HH:MM:SS" with ASCII digits, 00:00 ... 23:59:59; frames since midnight at
    // 48 kHz.
    static std::int64_t clock(std::string_view text);
    // At most 64 characters matching -?(\d+(\.\d*)?|\.\d+) (ASCII digits; no plus sign,
    // exponent or white space), a finite value within [minimum, maximum].
    static double number(std::string_view text, double minimum, double maximum);
    // A number of seconds in 0 ... maximumSeconds without a minus sign, with at most 7 fraction
    // digits once trailing zeros are dropped, that is a whole number of 48 kHz frames; the frames.
    static std::int64_t frames(std::string_view text, std::int64_t maximumSeconds);

    // The SHA-256 of a JSON value's canonical compact form (see above). Throws JsonError from
    // the writer.
    static std::string canonicalDigest(const JsonValue& value);
};

}  // namespace sorvanti
