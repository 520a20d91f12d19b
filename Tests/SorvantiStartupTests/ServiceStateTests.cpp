/*
 * Checks how the service state document is built, read back and saved, against real files in a
 * temporary site. The fixture makes a site and a plan from it. Tests take the default state for
 * that plan, change it in memory or through saveServiceState, and compare the file, the object and
 * what serviceState returns or refuses. Failures are compared by their code, with "ok" standing
 * for a call that went through. The last test covers the text form of times alone and needs no
 * site.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "SorvantiStartup/ServiceState.h"
#include "FailureCode.h"
#include "ServiceSite.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::contentOf;
using testing::ServiceSite;

// Each test gets its own site and plan, so a document stored by one test is not seen by another.
class ServiceStateTest : public ::testing::Test {
protected:
    J entry(const char* state, std::int64_t at) {
        return J::object({{"state", J::string(state)},
                          {"reason", J::null()},
                          {"pid", J::null()},
                          {"atUnix", J::number(at)}});
    }

    // A stored document: the default with `change` applied.
    void store(const std::function<void(J&)>& change) {
        // Starting from the valid default means a refusal can only come from what `change` did.
        // The text is written directly, not through saveServiceState, so that invalid documents
        // can reach the file.
        J state = defaultServiceState(plan);
        change(state);
        ServiceSite::writePrivate(site.statePath, state.text());
    }

    // Must stay declared before `plan`: members are initialised in declaration order, and the plan
    // is built from this site's path.
    ServiceSite site;
    ServicePlan plan{site.planPath};
};

TEST_F(ServiceStateTest, TheDefaultLivesInMemoryOnly) {
    J state = serviceState(plan);
    EXPECT_EQ(state.text(), "{\"attempts\":0,\"childPID\":null,\"history\":[],\"planSHA256\":\"" + plan.planSHA256 +
                                "\",\"reason\":null,\"schemaVersion\":1,\"state\":\"ready\"}");
    // Reading with no file present yields the default without creating one.
    EXPECT_FALSE(exists(site.statePath));
    EXPECT_EQ(serviceStatePath(plan), site.statePath);
}

TEST_F(ServiceStateTest, ReadingRefusesDocumentsOfOtherPlansOrOutOfRange) {
    J fiveEntries = J::array({entry("ready", 1), entry("running", 2), entry("running", 3), entry("retrying", 4),
                              entry("attention", 5)});
    // One entry more than the eight that saves keep.
    J::Array nine(9, entry("running", 1));
    // The accepted attempts end at 4: 4 passes, 5 and -1 are refused. The spelling counts too, as
    // 4.0 fails as a non-integer although its value is in range.
    const struct {
        const char* name;
        std::function<void(J&)> change;
        const char* expected;
    } cases[] = {
        {"as written", [](J&) {}, "ok"},
        {"five history entries, pid and reason unexamined",
         [&](J& s) {
             // A childPID that is a string and a reason that is a number still pass, so code using
             // a read state cannot rely on the types of these two fields.
             s.set("history", fiveEntries);
             s.set("childPID", J::string("anything"));
             s.set("reason", J::number(std::int64_t{7}));
         },
         "ok"},
        {"attempts 4", [](J& s) { s.set("attempts", J::number(std::int64_t{4})); }, "ok"},
        {"attempts 5", [](J& s) { s.set("attempts", J::number(std::int64_t{5})); }, "service_state_changed"},
        {"attempts -1", [](J& s) { s.set("attempts", J::number(std::int64_t{-1})); }, "service_state_changed"},
        {"attempts 4.0", [](J& s) { s.set("attempts", J::number("4.0")); }, "json_integer"},
        {"nine history entries", [&](J& s) { s.set("history", J::array(nine)); }, "service_state_changed"},
        {"history an object", [](J& s) { s.set("history", J::object()); }, "json_array"},
        {"another plan's digest", [](J& s) { s.set("planSHA256", J::string(std::string(64, 'a'))); },
         "service_state_changed"},
        {"digest not a string", [](J& s) { s.set("planSHA256", J::null()); }, "service_state_changed"},
        {"schemaVersion 2", [](J& s) { s.set("schemaVersion", J::number(std::int64_t{2})); }, "service_state_changed"},
        {"state paused", [](J& s) { s.set("state", J::string("paused")); }, "service_state_changed"},
        {"state a number", [](J& s) { s.set("state", J::number(std::int64_t{1})); }, "json_string"},
        {"an eighth key", [](J& s) { s.set("extra", J::null()); }, "json_keys"},
        {"not an object", [](J& s) { s = J::array(); }, "json_object"},
    };
    for (const auto& c : cases) {
        store(c.change);
        // Whether accepted or refused, a read must leave the stored bytes as they were.
        std::string before = contentOf(site.statePath);
        EXPECT_EQ(codeOf([&] { serviceState(plan); }), c.expected) << c.name;
        EXPECT_EQ(contentOf(site.statePath), before) << c.name;
    }
}

TEST_F(ServiceStateTest, SavesKeepTheLastEightChangesOldestFirst) {
    J state = defaultServiceState(plan);
    // Ten saves record r0 to r9. Only r2 to r9 remain, which is why entry i is compared with i + 2
    // below.
    for (int i = 0; i < 10; ++i) {
        saveServiceState(state, site.statePath, "running", "r" + std::to_string(i), std::nullopt, 1700000000.0 + i);
    }
    J stored = J::parse(contentOf(site.statePath));
    // The save updates the caller's object as well, including the trimmed history.
    EXPECT_EQ(stored, state);
    const J::Array& history = *stored.find("history")->asArray();
    ASSERT_EQ(history.size(), 8u);
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(*history[i].find("reason"), J::string("r" + std::to_string(i + 2)));
        EXPECT_EQ(*history[i].find("atUnix"), J::number(std::to_string(1700000000 + i + 2)));
    }
    EXPECT_EQ(serviceState(plan), stored);
}

TEST_F(ServiceStateTest, ASaveWithAChildRecordsThePidTwice) {
    J state = defaultServiceState(plan);
    // The fraction .125 is exactly representable in binary, so the expected text holds no rounding
    // digits.
    saveServiceState(state, site.statePath, "running", std::nullopt, 4242, 1700000000.125);
    EXPECT_EQ(contentOf(site.statePath),
              "{\"attempts\":0,\"childPID\":4242,\"history\":[{\"atUnix\":1700000000.125,\"pid\":4242,\"reason\":null,"
              "\"state\":\"running\"}],\"planSHA256\":\"" + plan.planSHA256 +
                  "\",\"reason\":null,\"schemaVersion\":1,\"state\":\"running\"}");
    struct stat record {};
    ASSERT_EQ(::stat(site.statePath.c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 0777, 0600u);
}

TEST_F(ServiceStateTest, AFailedWriteKeepsTheChangeInMemoryAndTheOldFile) {
    J state = defaultServiceState(plan);
    saveServiceState(state, site.statePath, "running", "starting", std::nullopt, 1700000000.0);
    std::string before = contentOf(site.statePath);
    // Makes the publishing step fail at the rename, after the first save has already put a
    // complete document in place.
    injectPublicationFault(PublicationFault::rename);
    EXPECT_EQ(codeOf([&] { saveServiceState(state, site.statePath, "retrying", "x", 7, 1700000001.0); }),
              "state_publish");
    // Set back to none so that the fault does not reach later saves.
    injectPublicationFault(PublicationFault::none);
    // The object has moved on to "retrying" while the file still says "running": after a failed
    // save the two differ, and a caller must not take memory for what is stored.
    EXPECT_EQ(*state.find("state"), J::string("retrying"));
    EXPECT_EQ(contentOf(site.statePath), before);
}

TEST(UnixTimeText, IsTheShortestPlainDecimalThatReadsBack) {
    const std::pair<double, const char*> cases[] = {
        {1700000000.0, "1700000000"},
        {1700000000.5, "1700000000.5"},
        {1734441234.123456, "1734441234.123456"},
        {0.1, "0.1"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(unixTimeText(value), expected);
        EXPECT_EQ(std::stod(unixTimeText(value)), value);
    }
    // A third has no finite decimal form, so only the exact round trip is checked here, not a
    // particular text.
    double now = 1734441234.0 + 1.0 / 3.0;
    EXPECT_EQ(std::stod(unixTimeText(now)), now);
    // NaN has no JSON number form and is refused instead of written.
    EXPECT_EQ(codeOf([] { unixTimeText(std::nan("")); }), "state_write");
}

}  // namespace
}  // namespace sorvanti
