#include "SorvantiAudio/Packages/CompactChimePlan.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiAudio/Program/ChimeCandidateError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseError.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"
#include "SorvantiSupport/DecimalText.h"
#include "SorvantiSupport/Text.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti {
namespace {

using ReleaseCase = HotelReleaseError::Case;
using ChimeCase = ChimeCandidateError::Case;

constexpr std::string_view planTimeZone = "Asia/Tokyo";

void require(bool condition, ReleaseCase failure = ReleaseCase::invalidManifest) {
    if (!condition) throw HotelReleaseError(failure);
}

void requireChime(bool condition, ChimeCase failure = ChimeCase::invalidManifest) {
    if (!condition) throw ChimeCandidateError(failure);
}

bool within(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t scalarCount(std::string_view text) {
    // Decoded JSON strings are valid UTF-8: every byte but a continuation byte starts a scalar.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isLowercaseUUID(std::string_view text) { return UUID::parse(text, UUID::LetterCase::requireLowercase).has_value(); }

// ---- Shape ----

constexpr auto hasExactKeys = &ReleasePackageFiles::hasExactKeys;

void requireRecords(const JsonValue& list, std::initializer_list<std::string_view> keys) {
    require(list.is_array());
    for (const JsonValue& element : list) require(hasExactKeys(element, keys));
}

void checkShape(const JsonValue& top) {
    require(hasExactKeys(top, {"schemaVersion", "planVersion", "artifactKind", "reviewID", "hotelSettings", "document",
                               "inputs"}));
    const JsonValue& hotel = top["hotelSettings"];
    require(hasExactKeys(hotel, {"id", "name", "route", "revision", "slots"}));
    requireRecords(hotel["slots"], {"lane", "startsAt", "playlistID", "timeZone"});
    const JsonValue& document = top["document"];
    require(hasExactKeys(document, {"settings", "entries"}));
    requireRecords(document["entries"],
                   {"id", "label", "startsAt", "uploadID", "receiptSHA256", "fadeOutSeconds", "resumeFadeInSeconds"});
    requireRecords(top["inputs"],
                   {"uploadID", "filename", "sourceSHA256", "preparationID", "manifestSHA256", "receiptSHA256"});
}

// ---- Typed reading ----

CompactChimePlan::Slot slotFrom(const JsonObjectReader& o) {
    return {o.string("lane"), o.string("startsAt"), o.string("playlistID"), o.string("timeZone")};
}

CompactChimePlan::Entry entryFrom(const JsonObjectReader& o) {
    return {o.string("id"),
            o.string("label"),
            o.string("startsAt"),
            o.string("uploadID"),
            o.string("receiptSHA256"),
            o.string("fadeOutSeconds"),
            o.string("resumeFadeInSeconds")};
}

CompactChimePlan::Input inputFrom(const JsonObjectReader& o) {
    return {o.string("uploadID"),      o.string("filename"),       o.string("sourceSHA256"),
            o.string("preparationID"), o.string("manifestSHA256"), o.string("receiptSHA256")};
}

// ---- Text syntaxes ----

bool matchesDecimal(std::string_view text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    std::size_t whole = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++whole;
    std::size_t fraction = 0;
    bool point = false;
    if (i < text.size() && text[i] == '.') {
        point = true;
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++fraction;
    }
    return i == text.size() && (whole > 0 || (point && fraction > 0));
}

std::int64_t digitsValue(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

CompactChimePlan CompactChimePlan::decode(std::string_view bytes) {
    JsonValue top = parseJson(bytes);
    checkShape(top);
    const std::string digest = canonicalDigest(top["hotelSettings"]);

    const JsonObjectReader o(std::move(top));
    CompactChimePlan plan;
    plan.schemaVersion = o.int64("schemaVersion");
    plan.planVersion = o.int64("planVersion");
    plan.artifactKind = o.string("artifactKind");
    plan.reviewID = o.string("reviewID");
    const JsonObjectReader hotel = o.object("hotelSettings");
    plan.hotelSettings.id = hotel.string("id");
    plan.hotelSettings.name = hotel.string("name");
    plan.hotelSettings.route = hotel.string("route");
    plan.hotelSettings.revision = hotel.int64("revision");
    for (const JsonValueReader& slot : hotel.array("slots")) plan.hotelSettings.slots.push_back(slotFrom(slot.object()));
    const JsonObjectReader document = o.object("document");
    const JsonObjectReader settings = document.object("settings");
    for (const std::string& key : settings.keys()) plan.document.settings.emplace(key, settings.string(key));
    for (const JsonValueReader& entry : document.array("entries")) plan.document.entries.push_back(entryFrom(entry.object()));
    for (const JsonValueReader& input : o.array("inputs")) plan.inputs.push_back(inputFrom(input.object()));
    plan.hotelSettingsDigest = digest;
    return plan;
}

std::string CompactChimePlan::canonicalDigest(const JsonValue& value) {
    return HotelReleaseFiles::hash(writeJson(value, JsonStyle::compact, JsonSlashes::raw));
}

void CompactChimePlan::checkHeader(const std::string& planSHA256, const CompactCompleteReleaseManifest& manifest,
                                   const std::string& hotelID, PlaybackRoute route) const {
    require(schemaVersion == 1 && artifactKind == "sorvanti-compact-chime-plan" && within(planVersion, 1, 127));
    require(HotelReleaseFiles::validHash(reviewID));
    require(planSHA256 == manifest.chimePlanSHA256);
    require(hotelSettings.id == hotelID && hotelSettings.revision == manifest.hotelRevision &&
            scalarCount(hotelSettings.name) <= 1024);
    require(hotelSettings.route == rawValue(route));
    require(within(static_cast<std::int64_t>(hotelSettings.slots.size()), 1, 2880) &&
            within(static_cast<std::int64_t>(inputs.size()), 1, 32) &&
            within(static_cast<std::int64_t>(document.entries.size()), 1, 32));
}

void CompactChimePlan::checkHotelSettingsDigest(const std::string& expected) const {
    require(hotelSettingsDigest == expected);
}

std::vector<std::int64_t> CompactChimePlan::slotStarts(const LocalHotelProgramDefinition& program) const {
    using Start = std::pair<std::int64_t, std::string>;
    std::vector<std::int64_t> starts;
    std::set<std::pair<std::string, std::int64_t>> seen;
    std::map<std::string, std::set<Start>> lanes;
    for (const Slot& slot : hotelSettings.slots) {
        const std::int64_t start = clock(slot.startsAt);
        require((slot.lane == "A" || slot.lane == "B") && slot.timeZone == planTimeZone &&
                HotelReleaseFiles::validID(slot.playlistID));
        require(seen.emplace(slot.lane, start).second);
        starts.push_back(start);
        lanes[slot.lane].emplace(start, slot.playlistID);
    }
    const auto checkLane = [&lanes](const std::string& lane, const std::optional<DailySchedule>& schedule) {
        std::set<Start> expected;
        if (schedule) {
            require(schedule->timeZoneIdentifier() == planTimeZone);
            for (const ScheduleEntry& entry : schedule->entries()) {
                expected.emplace(entry.startsAt.minutesSinceMidnight() * 60 * sampleRate, entry.playlistID);
            }
        }
        require(lanes[lane] == expected);
    };
    checkLane("A", program.a);
    checkLane("B", program.b);
    return starts;
}

CompactChimePlan::Settings CompactChimePlan::settings() const {
    const std::set<std::string> keys = {"targetLUFS",      "maximumTruePeakDBTP", "maximumBoostDB",  "maximumDurationSeconds",
                                        "scheduleOverlap", "missedEvent",         "interruptedEvent"};
    const std::map<std::string, std::string>& values = document.settings;
    requireChime(values.size() == keys.size() &&
                     std::all_of(keys.begin(), keys.end(), [&values](const std::string& k) { return values.contains(k); }),
                 ChimeCase::unsupportedPolicy);
    for (const auto& [key, value] : values) requireChime(text::characterCount(value) <= 64, ChimeCase::unsupportedPolicy);

    Settings result;
    result.policies = {.scheduleOverlap = values.at("scheduleOverlap"),
                       .missedEvent = values.at("missedEvent"),
                       .interruptedEvent = values.at("interruptedEvent")};
    const ChimeCandidatePolicies& p = result.policies;
    requireChime(p.scheduleOverlap == "resumePaused" || p.scheduleOverlap == "useCurrentSlot",
                 ChimeCase::unsupportedPolicy);
    requireChime(p.missedEvent == "skip" || p.missedEvent == "playWhenRecovered", ChimeCase::unsupportedPolicy);
    requireChime(p.interruptedEvent == "skip" || p.interruptedEvent == "restartFromBeginning",
                 ChimeCase::unsupportedPolicy);

    result.normalization = {.targetLUFS = number(values.at("targetLUFS"), -70, -5),
                            .maximumTruePeakDBTP = number(values.at("maximumTruePeakDBTP"), -20, 0),
                            .maximumBoostDB = number(values.at("maximumBoostDB"), 0, 12)};
    result.maximumDurationFrames = frames(values.at("maximumDurationSeconds"), maximumDurationSeconds);
    require(result.maximumDurationFrames > 0);
    return result;
}

void CompactChimePlan::checkInputsMatchEntries() const {
    std::set<std::string> used;
    for (const Entry& entry : document.entries) used.insert(entry.uploadID);
    std::vector<std::string> listed;
    for (const Input& input : inputs) listed.push_back(input.uploadID);
    require(listed == std::vector<std::string>(used.begin(), used.end()));
}

void CompactChimePlan::checkInput(const Input& input) {
    require(isLowercaseUUID(input.uploadID) && !input.filename.empty() && input.filename.size() <= 255 &&
            HotelReleaseFiles::validHash(input.sourceSHA256) && HotelReleaseFiles::validHash(input.preparationID) &&
            HotelReleaseFiles::validHash(input.manifestSHA256) && HotelReleaseFiles::validHash(input.receiptSHA256));
}

std::int64_t CompactChimePlan::clock(std::string_view text) {
    requireChime(text.size() == 5 || text.size() == 8);
    for (std::size_t i = 0; i < text.size(); ++i) requireChime(i % 3 == 2 ? text[i] == ':' : isDigit(text[i]));
    const std::int64_t hours = digitsValue(text.substr(0, 2));
    const std::int64_t minutes = digitsValue(text.substr(3, 2));
    const std::int64_t seconds = text.size() == 8 ? digitsValue(text.substr(6, 2)) : 0;
    requireChime(hours <= 23 && minutes <= 59 && seconds <= 59);
    return (hours * 3600 + minutes * 60 + seconds) * sampleRate;
}

double CompactChimePlan::number(std::string_view text, double minimum, double maximum) {
    requireChime(text.size() <= 64 && matchesDecimal(text));
    const bool negative = text.starts_with('-');
    const std::optional<double> magnitude = decimal::parseNumber(negative ? text.substr(1) : text);
    requireChime(magnitude.has_value());
    const double value = negative ? -*magnitude : *magnitude;
    requireChime(std::isfinite(value) && value >= minimum && value <= maximum);
    return value;
}

std::int64_t CompactChimePlan::frames(std::string_view text, std::int64_t maximumSeconds) {
    (void)number(text, 0, static_cast<double>(maximumSeconds));
    requireChime(!text.starts_with('-'));
    const std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
    fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);
    // The value is at most maximumSeconds, so the whole part has few digits once zeros are gone.
    requireChime(whole.size() <= 12 && fraction.size() <= 7);
    const std::int64_t seconds = digitsValue(whole);
    requireChime(seconds <= maximumSeconds);
    std::int64_t scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    const std::int64_t scaled = digitsValue(fraction) * sampleRate;
    requireChime(scaled % scale == 0);
    const std::int64_t result = seconds * sampleRate + scaled / scale;
    requireChime(result <= maximumSeconds * sampleRate);
    return result;
}

}  // namespace sorvanti
