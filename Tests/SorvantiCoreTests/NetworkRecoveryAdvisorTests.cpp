/*
 * Drives an advisor that watches timed network observations and decides when to ask for a Wi-Fi
 * join, when to wait and when to cancel. Each test feeds samples with rising times, because the
 * advisor remembers the last ones and measures its grace, cooldown and stability periods between
 * them. A join it hands out stays pending until finishOperation is called with its id, and only
 * then does the pause before the next attempt begin. Further tests pin the health table, the
 * enumeration texts, the configuration limits and the refusal of bad times.
 */
#include "SorvantiCore/NetworkRecoveryAdvisor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorvanti {
namespace {

using Path = NetworkPathState;
using WiFi = WiFiAssociationEvidence;
using Mgmt = ManagementServiceState;
using Health = NetworkHealth;
using Reason = NetworkRecoveryReason;

// Management is not checked and no portal is seen, so the health comes out as wifiDisconnected,
// the state that can lead to a join. By default the three networks that makeAdvisor approves are
// in sight.
NetworkObservation disconnected(double at, std::optional<std::set<std::string>> visible = std::set<std::string>{"A", "B", "C"}) {
    return NetworkObservation{at, Path::unavailable, WiFi::disconnected, Mgmt::notChecked, false, std::move(visible)};
}

NetworkObservation online(double at) {
    return NetworkObservation{at, Path::available, WiFi::associated, Mgmt::reachable, false, std::nullopt};
}

// The numbers are, in order, the grace of 30 s, the maximum sample age of 10 s, the join timeout
// of 20 s, the stable time of 60 s that resets the retries, and the growing retry delays. The
// times expected in the tests below follow from them.
NetworkRecoveryAdvisor makeAdvisor(std::vector<std::string> approved = {"A", "B", "C"}, bool enabled = true) {
    return NetworkRecoveryAdvisor(std::move(approved), enabled, 30, 10, 20, 60, {10, 30, 120});
}

// Returns null when the advice is not a join. The pointer leads into the advice itself, so copy
// the intent before that advice is overwritten or destroyed.
const NetworkJoinIntent* joinOf(const NetworkRecoveryAdvice& advice) {
    return std::get_if<NetworkJoinIntent>(&advice.action.value);
}

// Feeds disconnected samples every 5 seconds from `from` up to `to` and returns the last advice.
NetworkRecoveryAdvice disconnectedUntil(NetworkRecoveryAdvisor& advisor, double from, double to,
                                        std::optional<std::set<std::string>> visible = std::set<std::string>{"A", "B", "C"}) {
    // Steps of 5 s stay under the 10 s maximum age, so the samples count as one unbroken
    // disconnection. The last sample always falls exactly on `to`, even when the steps do not land
    // there.
    NetworkRecoveryAdvice advice;
    for (double t = from; t < to; t += 5) advice = advisor.observe(disconnected(t, visible), t);
    return advisor.observe(disconnected(to, visible), to);
}

// The rows follow the order of precedence. A portal or a demand for authentication wins over
// everything, then reachable management, even with the path unavailable. An available path is then
// judged by management, an undecided path gives unknown, and the Wi-Fi state counts only once the
// path is unavailable.
TEST(NetworkRecoveryAdvisorTests, HealthTable) {
    struct Case {
        Path path;
        WiFi wifi;
        Mgmt management;
        bool portal;
        Health health;
    };
    for (const Case& c : std::vector<Case>{
             {Path::unavailable, WiFi::poweredOff, Mgmt::unreachable, true, Health::signInRequired},
             {Path::available, WiFi::associated, Mgmt::reachable, true, Health::signInRequired},
             {Path::available, WiFi::associated, Mgmt::authenticationRequired, false, Health::signInRequired},
             {Path::unavailable, WiFi::disconnected, Mgmt::reachable, false, Health::managementReachable},
             {Path::available, WiFi::associated, Mgmt::unreachable, false, Health::managementUnavailable},
             {Path::available, WiFi::associated, Mgmt::notChecked, false, Health::localPathOnly},
             {Path::unknown, WiFi::disconnected, Mgmt::notChecked, false, Health::unknown},
             {Path::requiresConnection, WiFi::disconnected, Mgmt::notChecked, false, Health::unknown},
             {Path::unavailable, WiFi::poweredOff, Mgmt::unreachable, false, Health::wifiOff},
             {Path::unavailable, WiFi::disconnected, Mgmt::unreachable, false, Health::wifiDisconnected},
             {Path::unavailable, WiFi::associated, Mgmt::notChecked, false, Health::noUsablePath},
             {Path::unavailable, WiFi::unknown, Mgmt::notChecked, false, Health::noUsablePath},
         }) {
        NetworkObservation observation{0, c.path, c.wifi, c.management, c.portal, std::nullopt};
        EXPECT_EQ(observation.health(), c.health) << rawValue(c.path) << " " << rawValue(c.wifi) << " "
                                                  << rawValue(c.management) << " " << c.portal;
    }
}

TEST(NetworkRecoveryAdvisorTests, EnumerationTexts) {
    EXPECT_EQ(writeJson(toJson(Reason::waitingForAutoJoin)), "\"waitingForAutoJoin\"");
    EXPECT_EQ(networkHealthFromJson(JsonValueReader::parse("\"noUsablePath\"")), Health::noUsablePath);
    EXPECT_EQ(networkPathStateFromRawValue("requiresConnection"), Path::requiresConnection);
    EXPECT_EQ(managementServiceStateFromRawValue("authenticationRequired"), Mgmt::authenticationRequired);
    EXPECT_EQ(wifiAssociationEvidenceFromRawValue("poweredOff"), WiFi::poweredOff);
    // Raw texts are matched with their case, and an unknown one gives an empty optional. Reading
    // from JSON throws instead, as the next line shows.
    EXPECT_EQ(networkRecoveryReasonFromRawValue("Observing"), std::nullopt);
    EXPECT_THROW(networkPathStateFromJson(JsonValueReader::parse("\"online\"")), JsonError);
}

TEST(NetworkRecoveryAdvisorTests, Configuration) {
    // Returns whether the constructor takes the values; a refusal must carry invalidConfiguration.
    // An exception of another type is not caught and fails the test.
    auto accepted = [](std::vector<std::string> approved, double grace, double age, double timeout, double reset,
                       std::vector<double> delays) {
        try {
            NetworkRecoveryAdvisor(std::move(approved), true, grace, age, timeout, reset, std::move(delays));
            return true;
        } catch (const NetworkRecoveryError& error) {
            EXPECT_EQ(error.errorCase(), NetworkRecoveryError::Case::invalidConfiguration);
            return false;
        }
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back("net" + std::to_string(i));
    // The upper limits together: 16 networks, 3600 s for a duration and 8 delays of 3600 s.
    EXPECT_TRUE(accepted(sixteen, 1, 3600, 1, 3600, std::vector<double>(8, 3600)));
    // The lower limits: no approved network at all, durations of 1 s and a single delay of 10 s.
    EXPECT_TRUE(accepted({}, 1, 1, 1, 1, {10}));
    // A name may have 128 characters, and neighbouring delays may be equal; they just must not
    // fall, so {30, 10} is refused below.
    EXPECT_TRUE(accepted({std::string(128, 'x')}, 30, 10, 20, 60, {10, 10, 30}));
    sixteen.push_back("net16");
    EXPECT_FALSE(accepted(sixteen, 30, 10, 20, 60, {10}));
    EXPECT_FALSE(accepted({std::string(129, 'x')}, 30, 10, 20, 60, {10}));
    EXPECT_FALSE(accepted({""}, 30, 10, 20, 60, {10}));
    // Approved names must be unique, even when the duplicates are not neighbours.
    EXPECT_FALSE(accepted({"A", "B", "A"}, 30, 10, 20, 60, {10}));
    EXPECT_FALSE(accepted({"A"}, 0.5, 10, 20, 60, {10}));
    EXPECT_FALSE(accepted({"A"}, 30, 3601, 20, 60, {10}));
    EXPECT_FALSE(accepted({"A"}, 30, 10, nan, 60, {10}));
    EXPECT_FALSE(accepted({"A"}, 30, 10, 20, std::numeric_limits<double>::infinity(), {10}));
    EXPECT_FALSE(accepted({"A"}, 30, 10, 20, 60, std::vector<double>(9, 3600)));
    EXPECT_FALSE(accepted({"A"}, 30, 10, 20, 60, {}));
    EXPECT_FALSE(accepted({"A"}, 30, 10, 20, 60, {9}));
    EXPECT_FALSE(accepted({"A"}, 30, 10, 20, 60, {3601}));
    EXPECT_FALSE(accepted({"A"}, 30, 10, 20, 60, {30, 10}));
    // NaN is refused after a valid delay as well, so the range check has to cover the whole list
    // and not just its first value.
    EXPECT_FALSE(accepted({"A"}, 30, 10, 20, 60, {10, nan}));
}

// The grace gives the system time to reconnect by itself. It counts from the first disconnected
// sample at 100, so 129.9 still waits and exactly 130 asks for the join.
TEST(NetworkRecoveryAdvisorTests, WaitsOutTheGraceThenJoins) {
    NetworkRecoveryAdvisor advisor = makeAdvisor();
    NetworkRecoveryAdvice advice = disconnectedUntil(advisor, 100, 125);
    EXPECT_EQ(advice.reason, Reason::waitingForAutoJoin);
    advice = advisor.observe(disconnected(129.9), 129.9);
    EXPECT_EQ(advice, (NetworkRecoveryAdvice{Health::wifiDisconnected, Reason::waitingForAutoJoin,
                                             NetworkRecoveryAction::none()}));
    advice = advisor.observe(disconnected(130), 130);
    EXPECT_EQ(advice.reason, Reason::requestJoin);
    EXPECT_EQ(advice.health, Health::wifiDisconnected);
    const NetworkJoinIntent* intent = joinOf(advice);
    ASSERT_NE(intent, nullptr);
    EXPECT_EQ(intent->networkID, "A");
    EXPECT_EQ(intent->issuedAt, 130);
    // Issue time plus the 20 s timeout: 130 + 20.
    EXPECT_EQ(intent->expiresAt, 150);
    EXPECT_EQ(advisor.pending(), *intent);
    // The retry index moves on when the join is issued, but the next attempt time stays at 0 until
    // the operation is finished.
    EXPECT_EQ(advisor.retryIndex(), 1);
    EXPECT_EQ(advisor.nextAttemptAt(), 0);
}

// The grace needs continuous evidence. After too long a gap nobody knows whether the network came
// back in between, so counting starts anew at 130.5 and the join comes at 160.5 instead of 130.
TEST(NetworkRecoveryAdvisorTests, AGapBetweenFreshSamplesRestartsTheGrace) {
    NetworkRecoveryAdvisor advisor = makeAdvisor();
    disconnectedUntil(advisor, 100, 120);
    EXPECT_EQ(advisor.disconnectedSince(), 100);
    // 10.5 s after the previous sample: more than the maximum sample age.
    EXPECT_EQ(advisor.observe(disconnected(130.5), 130.5).reason, Reason::waitingForAutoJoin);
    EXPECT_EQ(advisor.disconnectedSince(), 130.5);
    EXPECT_EQ(disconnectedUntil(advisor, 135.5, 160.4).reason, Reason::waitingForAutoJoin);
    EXPECT_EQ(advisor.observe(disconnected(160.5), 160.5).reason, Reason::requestJoin);
}

TEST(NetworkRecoveryAdvisorTests, StaleDisabledUnknownPathAndNoCandidate) {
    NetworkRecoveryAdvisor advisor = makeAdvisor();
    // A sample older than the maximum age is stale and resets the disconnection.
    disconnectedUntil(advisor, 100, 125);
    // The sample is 14 s old when it arrives, over the limit of 10, so its content is ignored and
    // the health becomes unknown. By 125 the grace was nearly over, but the start of the
    // disconnection is forgotten.
    NetworkRecoveryAdvice stale = advisor.observe(disconnected(126), 140);
    EXPECT_EQ(stale, (NetworkRecoveryAdvice{Health::unknown, Reason::staleObservation, NetworkRecoveryAction::none()}));
    EXPECT_EQ(advisor.disconnectedSince(), std::nullopt);

    // A path that requires a connection is "unknown" and never leads to a join.
    NetworkRecoveryAdvisor unknownPath = makeAdvisor();
    // The 200 s are far longer than the grace, so a path state wrongly counted as disconnected
    // would show up as waiting or a join.
    for (double t = 0; t <= 200; t += 5) {
        NetworkObservation observation{t, Path::requiresConnection, WiFi::disconnected, Mgmt::notChecked, false,
                                       std::set<std::string>{"A"}};
        NetworkRecoveryAdvice advice = unknownPath.observe(observation, t);
        EXPECT_EQ(advice.health, Health::unknown);
        EXPECT_EQ(advice.reason, Reason::observing);
    }

    NetworkRecoveryAdvisor disabled = makeAdvisor({"A"}, false);
    // A disabled advisor gives this reason even while the network is fine, and it never leaves a
    // join pending.
    EXPECT_EQ(disabled.observe(online(0), 0).reason, Reason::disabled);
    EXPECT_EQ(disconnectedUntil(disabled, 5, 100).reason, Reason::disabled);
    EXPECT_EQ(disabled.pending(), std::nullopt);

    NetworkRecoveryAdvisor blind = makeAdvisor();
    // The grace has passed but no visible network is approved. An unknown list of visible networks
    // is treated the same way, so the advisor never asks for a join blindly.
    EXPECT_EQ(disconnectedUntil(blind, 0, 40, std::set<std::string>{"X"}).reason, Reason::noApprovedCandidate);
    EXPECT_EQ(blind.observe(disconnected(45, std::nullopt), 45).reason, Reason::noApprovedCandidate);
    EXPECT_EQ(blind.observe(online(50), 50).reason, Reason::observing);
}

// The turn passes along the approved list and skips names that are out of sight: A is skipped for
// B, then comes C, then the turn wraps past A to B again. The reset time of 3600 s keeps the
// rotation from starting over.
TEST(NetworkRecoveryAdvisorTests, CandidatesRotateOverTheApprovedCount) {
    NetworkRecoveryAdvisor advisor =
        NetworkRecoveryAdvisor({"A", "B", "C"}, true, 30, 10, 20, 3600, {10, 10, 10});
    std::set<std::string> visible{"B", "C"};
    std::vector<std::string> picked;
    double t = 0;
    NetworkRecoveryAdvice advice = disconnectedUntil(advisor, t, 30, visible);
    t = 30;
    while (picked.size() < 3) {
        if (const NetworkJoinIntent* intent = joinOf(advice)) {
            picked.push_back(intent->networkID);
            // Finishing at once frees the advisor for the next join; while one is pending, no
            // other is issued. The intent has to be used before `advice` is assigned again below.
            EXPECT_TRUE(advisor.finishOperation(intent->id, t));
        }
        t += 5;
        advice = advisor.observe(disconnected(t, visible), t);
        // Ends the test instead of looping forever if the joins stop coming.
        ASSERT_LT(t, 1000);
    }
    EXPECT_EQ(picked, (std::vector<std::string>{"B", "C", "B"}));
}

// A pending join has three outcomes here: it runs on, it expires at 150, or a change in conditions
// cancels it. A cancellation is repeated with each observation until finishOperation confirms it,
// so a caller that drops one advice gets it again.
TEST(NetworkRecoveryAdvisorTests, PendingJoinProgressExpiryAndCancellation) {
    NetworkRecoveryAdvisor advisor = makeAdvisor();
    NetworkRecoveryAdvice advice = disconnectedUntil(advisor, 100, 130);
    NetworkJoinIntent intent = *joinOf(advice);
    // Still disconnected with the network in sight: the join is in progress.
    EXPECT_EQ(advisor.observe(disconnected(140), 140),
              (NetworkRecoveryAdvice{Health::wifiDisconnected, Reason::operationInProgress, NetworkRecoveryAction::none()}));
    // At expiry it is cancelled even though Wi-Fi is back, and the advice repeats.
    NetworkRecoveryAdvice expired = advisor.observe(online(150), 150);
    EXPECT_EQ(expired, (NetworkRecoveryAdvice{Health::managementReachable, Reason::operationExpired,
                                              NetworkRecoveryAction::cancelJoin(intent.id)}));
    EXPECT_EQ(advisor.observe(disconnected(155), 155).reason, Reason::operationExpired);
    EXPECT_EQ(advisor.observe(disconnected(160), 160).action, NetworkRecoveryAction::cancelJoin(intent.id));

    // Another id ends nothing.
    EXPECT_FALSE(advisor.finishOperation(UUID::random(), 161));
    EXPECT_EQ(advisor.nextAttemptAt(), 0);
    EXPECT_TRUE(advisor.pending().has_value());
    EXPECT_TRUE(advisor.finishOperation(intent.id, 162));
    EXPECT_EQ(advisor.pending(), std::nullopt);
    EXPECT_EQ(advisor.pendingCancellation(), std::nullopt);
    // The cooldown counts from the moment of finishing, not from the issue or the expiry: 162 plus
    // the first delay of 10.
    EXPECT_EQ(advisor.nextAttemptAt(), 172);
    // The id has been used up, so finishing twice does not start a second cooldown.
    EXPECT_FALSE(advisor.finishOperation(intent.id, 163));

    // Conditions change: the network out of sight cancels a running join.
    NetworkRecoveryAdvisor other = makeAdvisor();
    // The advice is a temporary that dies at the end of this statement, so the intent is copied
    // out of it here.
    NetworkJoinIntent second = *joinOf(disconnectedUntil(other, 0, 30));
    // The pending join is for A, the first approved network, and only B is visible now. This
    // happens at 35, before the expiry at 50, so the reason is the changed condition.
    NetworkRecoveryAdvice changed = other.observe(disconnected(35, std::set<std::string>{"B"}), 35);
    EXPECT_EQ(changed.reason, Reason::conditionChanged);
    EXPECT_EQ(changed.action, NetworkRecoveryAction::cancelJoin(second.id));
    // The decided reason stays even once the network is visible again.
    EXPECT_EQ(other.observe(disconnected(40), 40).reason, Reason::conditionChanged);
}

// Each finished attempt takes the next delay, and the last one repeats: 10, 30, 120, 120. A stable
// connection then clears the retries and the rotation.
TEST(NetworkRecoveryAdvisorTests, RetryDelaysGrowAndResetAfterAStablePeriod) {
    NetworkRecoveryAdvisor advisor = makeAdvisor({"A"});
    std::vector<double> pauses;
    double t = 0;
    NetworkRecoveryAdvice advice = disconnectedUntil(advisor, 0, 30);
    t = 30;
    while (pauses.size() < 4) {
        if (const NetworkJoinIntent* intent = joinOf(advice)) {
            EXPECT_TRUE(advisor.finishOperation(intent->id, t));
            pauses.push_back(advisor.nextAttemptAt() - t);
        } else {
            // Between joins the reason is always coolingDown, never waitingForAutoJoin: while the
            // disconnection lasts, the grace is not served again after an attempt.
            EXPECT_EQ(advice.reason, Reason::coolingDown) << t;
        }
        t += 1;
        advice = advisor.observe(disconnected(t, std::set<std::string>{"A"}), t);
        ASSERT_LT(t, 2000);
    }
    EXPECT_EQ(pauses, (std::vector<double>{10, 30, 120, 120}));
    // The index stops at 3, the number of delays, though four joins were issued.
    EXPECT_EQ(advisor.retryIndex(), 3);

    // Available for less than the reset time: nothing resets; after 60 s it does.
    double start = t + 1;
    advisor.observe(online(start), start);
    advisor.observe(online(start + 5), start + 5);
    EXPECT_EQ(advisor.retryIndex(), 3);
    // The online samples keep coming every 5 s, under the maximum sample age, so the 60 s count as
    // one stable period.
    for (double u = start + 10; u <= start + 60; u += 5) advisor.observe(online(u), u);
    EXPECT_EQ(advisor.retryIndex(), 0);
    EXPECT_EQ(advisor.candidateIndex(), 0);
    // The reset ends a running cooldown. The last join finished 2 s before `start`, so its pause
    // of 120 s would have lasted until start + 118.
    EXPECT_EQ(advisor.nextAttemptAt(), start + 60);
}

// Times are checked before anything is stored. The sample must not be later than now, neither may
// fall behind its last value, and both must be finite and not negative.
TEST(NetworkRecoveryAdvisorTests, TimeGoingBackwardsIsRefusedWithNothingChanged) {
    NetworkRecoveryAdvisor advisor = makeAdvisor();
    disconnectedUntil(advisor, 100, 110);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double observedAt, now;
    };
    for (Case c : std::vector<Case>{{105, 109},  // now before the last now
                                    {109, 111},  // sample before the last sample
                                    {112, 111},  // sample from the future
                                    {-1, 111},
                                    {111, -1},
                                    {nan, 111},
                                    {111, nan},
                                    {111, std::numeric_limits<double>::infinity()}}) {
        try {
            advisor.observe(disconnected(c.observedAt), c.now);
            ADD_FAILURE() << c.observedAt << " " << c.now;
        } catch (const NetworkRecoveryError& error) {
            EXPECT_EQ(error.errorCase(), NetworkRecoveryError::Case::invalidTime);
        }
    }
    EXPECT_EQ(advisor.disconnectedSince(), 100);
    // The time is checked before the id: an unknown id alone would return false, but together with
    // a time before 110 it throws.
    EXPECT_THROW(advisor.finishOperation(UUID::random(), 109), NetworkRecoveryError);
    EXPECT_THROW(advisor.finishOperation(UUID::random(), nan), NetworkRecoveryError);
    // The state is intact: the grace still counts from 100.
    EXPECT_EQ(disconnectedUntil(advisor, 115, 130).reason, Reason::requestJoin);
}

}  // namespace
}  // namespace sorvanti
