/*
 * Checks the rules that turn a compact list of daily chimes into occurrence templates. Validation
 * looks at policies, lead, rule count and the frames a rule spans against the rolling plan's
 * horizon. The mapping then makes one template per rule, with a placeholder date and a clip maker
 * that runs only on demand. A separate ordering decides which of several occurrences comes first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Fixtures/ChimeLedgerFixtures.h"
#include "Fixtures/ErrorOutcome.h"
#include "SorvantiCore/PCMClip.h"
#include "SorvantiPlaybackLogging/DailyChimeTemplate.h"

namespace sorvanti {
namespace {

using testing::chimeHotel;

// The accepted baseline; the policy rows below each depart from it in one value.
const ChimeCandidatePolicies supported{.scheduleOverlap = "useCurrentSlot", .missedEvent = "skip",
                                       .interruptedEvent = "skip"};
// 333.3 s at 48 kHz: room for a lead of 300 s; with 30 s (1440000 frames) a rule may span 14559999.
const HotelReleaseRollingPlan rolling({.horizonFrames = 16000000, .refreshLeadFrames = 96000});

// Builds a valid rule that differs from its neighbours in id, label and start. The modulo keeps
// the start inside the day even for long lists: index 32 gives 8 * 3600 = 28800. With the default
// clip a rule spans 96000 + 48000 + 48000 = 192000 frames.
CompactChimeRule rule(int index, std::int64_t frames = 48000) {
    return CompactChimeRule{.id = UUID::derived("template-rule-" + std::to_string(index)).lowercaseString(),
                            .label = "Chime " + std::to_string(index),
                            .sourceSHA256 = std::string(64, 'a'),
                            .pcmSHA256 = std::string(64, 'b'),
                            .startsAtSecond = 3600 * (index % 24),
                            .fadeOutFrames = 96000,
                            .resumeFadeInFrames = 48000,
                            .frames = frames};
}

std::vector<CompactChimeRule> rules(int count) {
    std::vector<CompactChimeRule> result;
    for (int i = 0; i < count; ++i) result.push_back(rule(i));
    return result;
}

// Gives "ok" or the name of the error as text, so that accepted and refused input fit in one
// table.
std::string validationOutcome(const ChimeCandidatePolicies& policies, const std::vector<CompactChimeRule>& list,
                              double lead) {
    return testing::outcomeOf([&] { DailyChimeRules::validate(policies, list, rolling, lead); });
}

// The row "policy before lead" also has a lead of 0 and no rules, both invalid in themselves, yet
// expects the policy error; this pins down that policies are checked first. Its "Skip" also shows
// that policy names are compared with their letter case.
TEST(DailyChimeRuntimeValidation, checksPoliciesThenLeadThenRulesThenSpans) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto policies = [](std::string overlap, std::string missed, std::string interrupted) {
        return ChimeCandidatePolicies{.scheduleOverlap = std::move(overlap), .missedEvent = std::move(missed),
                                      .interruptedEvent = std::move(interrupted)};
    };
    // With both fades at zero the rule's span equals `frames`, so the rows can meet the limit to
    // the frame.
    auto spanning = [](std::int64_t frames) {
        CompactChimeRule r = rule(0);
        r.fadeOutFrames = 0;
        r.resumeFadeInFrames = 0;
        r.frames = frames;
        return std::vector<CompactChimeRule>{r};
    };
    // Leaves 14560000 frames beside a lead of 30 s. The span must stay strictly below that:
    // 14559999 passes and 14560000 is refused. The default rule also fits at the longest lead,
    // since 300 s take 14400000 frames and leave 1600000 for its 192000.
    const std::int64_t roomLeft = 16000000 - 1440000;
    // One below this value still fits in 64 bits by itself, but adding the lead's 1440000 frames
    // would not. The row expects a refusal, not a wrapped sum that looks small.
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Row {
        const char* name;
        ChimeCandidatePolicies policies;
        std::vector<CompactChimeRule> rules;
        double lead;
        std::string expected;
    } rows[] = {
        {"useCurrentSlot", supported, rules(1), 30, "ok"},
        {"resumePaused", policies("resumePaused", "skip", "skip"), rules(1), 30, "ok"},
        {"other overlap", policies("pauseAll", "skip", "skip"), rules(1), 30, "DailyChimeFailure.unsupportedPolicy"},
        {"other missed", policies("useCurrentSlot", "playWhenRecovered", "skip"), rules(1), 30,
         "DailyChimeFailure.unsupportedPolicy"},
        {"other interrupted", policies("useCurrentSlot", "skip", "restartFromBeginning"), rules(1), 30,
         "DailyChimeFailure.unsupportedPolicy"},
        {"policy before lead", policies("useCurrentSlot", "Skip", "skip"), rules(0), 0,
         "DailyChimeFailure.unsupportedPolicy"},
        {"lead 1", supported, rules(1), 1, "ok"},
        {"lead 300", supported, rules(1), 300, "ok"},
        {"lead 0.99", supported, rules(1), 0.99, "DailyChimeFailure.invalidLimits"},
        {"lead 300.01", supported, rules(1), 300.01, "DailyChimeFailure.invalidLimits"},
        {"lead inf", supported, rules(1), inf, "DailyChimeFailure.invalidLimits"},
        {"lead nan", supported, rules(1), nan, "DailyChimeFailure.invalidLimits"},
        {"0 rules", supported, rules(0), 30, "DailyChimeFailure.invalidLimits"},
        {"32 rules", supported, rules(32), 30, "ok"},
        {"33 rules", supported, rules(33), 30, "DailyChimeFailure.invalidLimits"},
        {"span one below the room", supported, spanning(roomLeft - 1), 30, "ok"},
        {"span reaching the horizon", supported, spanning(roomLeft), 30, "DailyChimeFailure.invalidLimits"},
        {"span beyond 64 bits", supported, spanning(largest - 1), 30, "DailyChimeFailure.invalidLimits"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(validationOutcome(row.policies, row.rules, row.lead), row.expected) << row.name;
    }
}

// Order matters because callers match templates to rules by index, as the loop here does.
TEST(DailyChimeTemplates, mapRulesToPlaceholderOccurrencesInRuleOrder) {
    std::vector<CompactChimeRule> list = rules(3);
    list[1].id = "8D2F4C1A-77B3-4E09-A5C2-1F0E9D8C7B6A";  // upper case is accepted too
    // An empty clip provider is enough, since making the templates does not ask for clips.
    const auto templates = DailyChimeRules::templates(chimeHotel, list, PlaybackRoute::stereoA, {});
    ASSERT_EQ(templates.size(), 3u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ChimeOccurrence& occurrence = templates[i].occurrence();
        EXPECT_EQ(occurrence.ruleID, *UUID::parse(list[i].id));
        // Compares the whole occurrence, so a fade or hash copied into the wrong field is caught
        // as well. The date is a placeholder that does not come from the rule.
        EXPECT_EQ(occurrence,
                  ChimeOccurrence(chimeHotel, *UUID::parse(list[i].id), "2026-01-01", list[i].startsAtSecond,
                                  list[i].sourceSHA256, list[i].pcmSHA256, list[i].fadeOutFrames, list[i].frames,
                                  list[i].resumeFadeInFrames));
    }
}

// One bad rule refuses the whole list, even behind a good one. An id that is no UUID is reported
// as a program error, while a value the occurrence itself rejects comes through as a ledger error.
TEST(DailyChimeTemplates, refuseRulesThatMakeNoOccurrence) {
    CompactChimeRule notUUID = rule(0);
    notUUID.id = "chime-1";
    EXPECT_EQ(testing::outcomeOf([&] {
                  DailyChimeRules::templates(chimeHotel, std::vector{rule(1), notUUID}, PlaybackRoute::mix, {});
              }),
              "DailyChimeFailure.invalidProgram");
    CompactChimeRule lateStart = rule(0);
    // The seconds of a day run from 0 to 86399, so this is the first value outside.
    lateStart.startsAtSecond = 86400;
    EXPECT_EQ(testing::outcomeOf([&] {
                  DailyChimeRules::templates(chimeHotel, std::vector{lateStart}, PlaybackRoute::mix, {});
              }),
              "ChimeLedgerError.invalidOccurrence");
}

// The provider receives the rule's id text and the representation that suits the route: mono for
// independentMono, stereo for the other two.
TEST(DailyChimeTemplates, askForClipsInTheRoutesRepresentationOnEveryCall) {
    struct Row {
        PlaybackRoute route;
        AudioRepresentation expected;
    } rows[] = {{PlaybackRoute::stereoA, AudioRepresentation::stereo},
                {PlaybackRoute::mix, AudioRepresentation::stereo},
                {PlaybackRoute::independentMono, AudioRepresentation::mono}};
    for (const Row& row : rows) {
        std::vector<std::pair<std::string, AudioRepresentation>> asked;
        const auto templates = DailyChimeRules::templates(
            chimeHotel, rules(2), row.route, [&asked](const std::string& id, AudioRepresentation representation) {
                asked.emplace_back(id, representation);
                return PCMClip::make("clip", 48000, std::vector<StereoFrame>(1));
            });
        // The maker is called twice and the provider must be asked twice: a template keeps no clip
        // from the first call.
        templates[1].makeClip()();
        templates[1].makeClip()();
        ASSERT_EQ(asked.size(), 2u);
        for (const auto& [id, representation] : asked) {
            EXPECT_EQ(id, rule(1).id);
            EXPECT_EQ(representation, row.expected);
        }
    }
}

// An occurrence at 12:00 local whose stable id begins with `prefix` (upper-case text).
ChimeOccurrence occurrenceWithIDPrefix(const std::string& prefix) {
    // Tries derived rule ids until one gives the wanted prefix. The loop has no limit, so the
    // prefix must be one that an upper-case UUID can begin with; lower-case letters would never
    // match. Two hex digits match about one id in 256.
    for (int i = 0;; ++i) {
        ChimeOccurrence occurrence = testing::sampleOccurrence();
        occurrence.ruleID = UUID::derived("order-rule-" + std::to_string(i));
        if (occurrence.id().uppercaseString().starts_with(prefix)) return occurrence;
    }
}

// Ids are compared as text, where digits come before letters, hence 0A, 9F, A0 among equal fade
// starts.
TEST(DailyChimeOrder, earlierFadeStartFirstThenIDText) {
    const ChimeOccurrence zeroA = occurrenceWithIDPrefix("0A");
    const ChimeOccurrence nineF = occurrenceWithIDPrefix("9F");
    const ChimeOccurrence aZero = occurrenceWithIDPrefix("A0");
    // Same start as the others but a longer fade-out: its fade starts first.
    ChimeOccurrence longFade = occurrenceWithIDPrefix("FF");
    longFade.fadeOutFrames = 144000;

    std::vector<ChimeOccurrence> sorted{aZero, longFade, nineF, zeroA};
    // The fixed seed makes the shuffles repeat from run to run.
    std::mt19937 shuffle(7);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(sorted.begin(), sorted.end(), shuffle);
        // A stable sort keeps tied elements in their incoming order. If the comparison ignored the
        // id, the shuffled order would show through and the check would fail.
        std::stable_sort(sorted.begin(), sorted.end(), DailyChimeRules::decidedBefore);
        EXPECT_EQ(sorted, (std::vector<ChimeOccurrence>{longFade, zeroA, nineF, aZero}));
    }
}

}  // namespace
}  // namespace sorvanti
