/*
 * Puts plan and configuration files on disk, constructs ServicePlan from them, and checks the
 * fields it yields or the failure code it gives. A test starts from a ServiceSite, changes its
 * in-memory plan or configuration JSON, writes the result out and only then constructs the plan,
 * because the constructor reads the files at once. Where both documents change, one
 * writeConfiguration call is relied on to put the plan changes on disk too. The refusal table and
 * the run-seconds table both go through codeOf, which turns a construction into "ok" or its
 * failure code.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "SorvantiStartup/ServicePlan.h"
#include "FailureCode.h"
#include "ServiceSite.h"

namespace sorvanti {
namespace {

using testing::codeOf;
using testing::contentOf;
using testing::ServiceSite;

// Keeps the words in the order given, which matters because the plan's arguments are compared as a
// sequence.
J strings(std::initializer_list<const char*> words) {
    J::Array array;
    for (const char* word : words) array.push_back(J::string(word));
    return J::array(array);
}

TEST(ServicePlan, ReadsTheFiniteQualificationPlan) {
    ServiceSite site;
    // Has to come before the construction below; without it maintenancePlan would be empty, as the
    // continuous test shows.
    site.addMaintenance();
    ServicePlan plan(site.planPath);
    EXPECT_EQ(plan.path, site.planPath);
    EXPECT_EQ(plan.directory, site.service);
    // The digests are computed afresh from the bytes on disk, so these checks do not simply repeat
    // what the plan text says.
    EXPECT_EQ(plan.planSHA256, sha(contentOf(site.planPath)));
    EXPECT_EQ(plan.startup, site.startup);
    EXPECT_EQ(plan.player, site.player);
    EXPECT_EQ(plan.playerSHA256, sha(contentOf(site.player)));
    EXPECT_EQ(plan.config, site.config);
    EXPECT_EQ(plan.maintenancePlan, site.service + "/maintenance.json");
    // The run length stays text, here "900", and is passed on as its own argument.
    EXPECT_EQ(plan.arguments, (std::vector<std::string>{"--compact-deployment-muted", "--run-seconds", "900"}));
    EXPECT_EQ(plan.root, site.runtime);
    // The site's plan carries a qualification by default, which selects these short timings in
    // seconds. The supervisor tests measure against them: 3 for the start-up grace, 4 for the
    // stall limit, 0.5 between SIGTERM and SIGKILL.
    EXPECT_EQ(plan.pollInterval, 0.05);
    EXPECT_EQ(plan.startupGrace, 3);
    EXPECT_EQ(plan.stallLimit, 4);
    EXPECT_EQ(plan.killGrace, 0.5);
    EXPECT_EQ(plan.stableAfter, 5);
    EXPECT_EQ(plan.restartDelays, (std::vector<double>{0.1, 0.2, 0.3}));
}

TEST(ServicePlan, ContinuousFormsRunOnProductionTiming) {
    for (const char* policy : {"headphoneJack", "headphoneJackMuted"}) {
        ServiceSite site;
        // Policy and argument have to agree: the audible policy goes with the plain form, the
        // muted policy with the service-muted form. The crossed pairs are refused in the table
        // further down.
        bool audible = std::string(policy) == "headphoneJack";
        site.configuration.set("outputPolicy", J::string(policy));
        site.plan.set("arguments", audible ? strings({"--compact-deployment"})
                                           : strings({"--compact-deployment-service-muted"}));
        // A null qualification is what switches to production timing; the continuous forms are
        // refused while one is set.
        site.plan.set("qualification", J::null());
        // The configuration's digest is part of the plan, so a changed configuration needs a
        // matching plan as well, and this call has to bring both up to date.
        site.writeConfiguration();
        ServicePlan plan(site.planPath);
        EXPECT_FALSE(plan.maintenancePlan) << policy;
        EXPECT_EQ(plan.pollInterval, 5) << policy;
        EXPECT_EQ(plan.startupGrace, 180) << policy;
        EXPECT_EQ(plan.stallLimit, 60) << policy;
        EXPECT_EQ(plan.killGrace, 45) << policy;
        EXPECT_EQ(plan.stableAfter, 900) << policy;
        // Three delays allow four attempts in a row: the first start, then restarts after 5, 30
        // and 120 seconds.
        EXPECT_EQ(plan.restartDelays, (std::vector<double>{5, 30, 120})) << policy;
    }
}

// One change to a valid site and the code it must give.
struct PlanCase {
    const char* name;
    // Runs on a fresh site before the plan is constructed. It may alter JSON values, files,
    // directory modes or planPath itself, but must leave its result on disk.
    std::function<void(ServiceSite&)> change;
    // The failure code, or "ok" when the construction must succeed.
    const char* expected;
};

// Writes the plan alone, so it suits changes that leave the configuration as it is. A changed
// configuration needs writeConfiguration, or the digest check would fail first and hide the rule
// under test.
void setPlan(ServiceSite& site, const char* key, J value) {
    site.plan.set(key, std::move(value));
    site.writePlan();
}

// Takes the number as text so that malformed spellings such as "0x10" or " 5" reach the plan
// unaltered.
void runSeconds(ServiceSite& site, const char* n) {
    setPlan(site, "arguments", strings({"--compact-deployment-muted", "--run-seconds", n}));
}

// The cases pin the boundaries as well as the codes: those expecting "ok" sit next to a refused
// neighbour, so a rule made too strict fails here just like one made too loose.
TEST(ServicePlan, RefusesEachBrokenRule) {
    const PlanCase cases[] = {
        {"valid", [](ServiceSite&) {}, "ok"},
        {"plan of 16385 bytes",
         [](ServiceSite& site) {
             // Trailing spaces leave the JSON valid, so size is the sole reason for refusal. A
             // text of 1000 bytes gets 15385 spaces. The plan text must stay shorter than the
             // target, since the unsigned subtraction would otherwise wrap.
             std::string text = site.plan.text();
             site.writePlan(text + std::string(16385 - text.size(), ' '));
         },
         "file_budget"},
        {"plan of 16384 bytes",
         [](ServiceSite& site) {
             // Exactly at the limit: 16384 bytes are still accepted, one more is not.
             std::string text = site.plan.text();
             site.writePlan(text + std::string(16384 - text.size(), ' '));
         },
         "ok"},
        {"plan not canonical",
         [](ServiceSite& site) { site.planPath = site.service + "/./service.json"; }, "noncanonical_path"},
        {"service directory open to others",
         [](ServiceSite& site) { ::chmod(site.service.c_str(), 0750); }, "unsafe_path"},
        {"not an object", [](ServiceSite& site) { site.writePlan("[]"); }, "json_object"},
        {"extra key", [](ServiceSite& site) { setPlan(site, "extra", J::null()); }, "json_keys"},
        {"schemaVersion 1.0", [](ServiceSite& site) { setPlan(site, "schemaVersion", J::number("1.0")); },
         "service_schema"},
        {"schemaVersion null", [](ServiceSite& site) { setPlan(site, "schemaVersion", J::null()); }, "service_schema"},
        {"schemaVersion as text", [](ServiceSite& site) { setPlan(site, "schemaVersion", J::string("1")); },
         "service_schema"},
        {"startup not a string", [](ServiceSite& site) { setPlan(site, "startup", J::number(std::int64_t{1})); },
         "json_string"},
        {"config not canonical",
         [](ServiceSite& site) { setPlan(site, "config", J::string(site.service + "//config.json")); },
         "noncanonical_path"},
        {"startup digest wrong",
         [](ServiceSite& site) { setPlan(site, "startupSHA256", J::string(sha(contentOf(site.player)))); },
         "player_digest_mismatch"},
        {"player digest wrong",
         [](ServiceSite& site) { setPlan(site, "playerSHA256", J::string(sha(contentOf(site.startup)))); },
         "player_digest_mismatch"},
        {"configuration replaced",
         [](ServiceSite& site) { ServiceSite::writePrivate(site.config, site.configuration.text() + " "); },
         "service_config_changed"},
        {"configSHA256 in upper case",
         [](ServiceSite& site) {
             // The digest is right apart from letter case, which shows that the comparison is made
             // on the lower-case text.
             std::string digest = sha(contentOf(site.config));
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             setPlan(site, "configSHA256", J::string(digest));
         },
         "service_config_changed"},
        {"configuration of 20000 bytes",
         [](ServiceSite& site) {
             site.configuration.set("padding", J::string(""));
             // Measured with the key and its empty quotes already in place, so that filling in
             // 20000 - size characters gives exactly 20000 bytes: a size of 400 takes 19600. The
             // letter x needs no escape and adds one byte apiece.
             std::size_t size = site.configuration.text().size();
             site.configuration.set("padding", J::string(std::string(20000 - size, 'x')));
             site.writeConfiguration();
         },
         "file_budget"},
        {"plan in the runtime root",
         [](ServiceSite& site) {
             // The runtime root equals the directory that holds the plan, so being the same
             // directory counts as inside.
             site.configuration.set("root", J::string(site.service));
             site.writeConfiguration();
         },
         "service_outside_runtime"},
        {"plan below the runtime root",
         [](ServiceSite& site) {
             // Here the root is the parent of the service directory, so the plan lies deeper in
             // the tree and is still refused.
             site.configuration.set("root", J::string(site.dir.path()));
             site.writeConfiguration();
         },
         "service_outside_runtime"},
        {"root a sibling whose name prefixes the service directory",
         [](ServiceSite& site) {
             ::mkdir((site.dir / "serv").c_str(), 0700);
             // A bare string prefix test would take the plan to be inside this root. The
             // comparison has to stop at a path separator.
             site.configuration.set("root", J::string(site.dir / "serv"));
             site.writeConfiguration();
         },
         "ok"},
        {"maintenance digest stale",
         [](ServiceSite& site) {
             // The plan records the digest of the maintenance file here; the next line replaces
             // the file and leaves that digest behind.
             site.addMaintenance();
             ServiceSite::writePrivate(site.service + "/maintenance.json", "{}");
         },
         "service_plan_changed"},
        {"maintenance with an extra key",
         [](ServiceSite& site) {
             setPlan(site, "maintenance",
                     J::object({{"path", J::string(site.config)}, {"sha256", J::string("")}, {"x", J::null()}}));
         },
         "json_keys"},
        {"maintenance a string", [](ServiceSite& site) { setPlan(site, "maintenance", J::string("x")); },
         "json_object"},
        {"arguments not an array", [](ServiceSite& site) { setPlan(site, "arguments", J::string("--muted")); },
         "json_array"},
        {"argument not a string",
         [](ServiceSite& site) { setPlan(site, "arguments", J::array({J::number(std::int64_t{1})})); }, "json_string"},
        {"configuration without outputPolicy",
         [](ServiceSite& site) {
             site.configuration.set("outputPolicy", J::null());
             site.writeConfiguration();
         },
         "json_string"},
        {"another player mode", [](ServiceSite& site) { setPlan(site, "arguments", strings({"--muted"})); },
         "service_arguments"},
        {"audible form under qualification",
         [](ServiceSite& site) {
             // Policy and argument match, so the qualification left in the plan is what causes the
             // refusal.
             site.configuration.set("outputPolicy", J::string("headphoneJack"));
             site.plan.set("arguments", strings({"--compact-deployment"}));
             site.writeConfiguration();
         },
         "service_audio_policy"},
        {"audible form with the muted policy",
         [](ServiceSite& site) {
             // The policy keeps the site's default. Clearing the qualification leaves the mismatch
             // between form and policy as the one broken rule.
             site.plan.set("arguments", strings({"--compact-deployment"}));
             site.plan.set("qualification", J::null());
             site.writePlan();
         },
         "service_audio_policy"},
        {"muted continuous form with the audible policy",
         [](ServiceSite& site) {
             // The reverse mismatch: the muted form is refused under the audible policy, with its
             // own code.
             site.configuration.set("outputPolicy", J::string("headphoneJack"));
             site.plan.set("arguments", strings({"--compact-deployment-service-muted"}));
             site.plan.set("qualification", J::null());
             site.writeConfiguration();
         },
         "service_muted_policy"},
        {"muted continuous form under qualification",
         [](ServiceSite& site) { setPlan(site, "arguments", strings({"--compact-deployment-service-muted"})); },
         "service_muted_policy"},
        {"finite form with the audible policy",
         [](ServiceSite& site) {
             site.configuration.set("outputPolicy", J::string("headphoneJack"));
             site.writeConfiguration();
         },
         "service_arguments"},
        {"finite form with a fourth argument",
         [](ServiceSite& site) {
             // The first three words would pass by themselves, since 5 is in range; the extra word
             // makes the list fail.
             setPlan(site, "arguments",
                     strings({"--compact-deployment-muted", "--run-seconds", "5", "--without-journal-collection"}));
         },
         "service_arguments"},
        {"qualification false", [](ServiceSite& site) { setPlan(site, "qualification", J::boolean(false)); },
         "service_qualification"},
        {"finite form on production timing", [](ServiceSite& site) { setPlan(site, "qualification", J::null()); },
         "ok"},
    };
    for (const PlanCase& c : cases) {
        ServiceSite site;
        c.change(site);
        // The construction happens inside the lambda so that codeOf can catch its failure. The
        // case name is printed because a line number alone would not tell the cases apart.
        EXPECT_EQ(codeOf([&] { ServicePlan plan(site.planPath); }), c.expected) << c.name;
    }
}

// Accepts plain decimal or exponent notation with a value from 1 to 900, both ends included. A
// bare strtod call would not do, as it also takes "inf", "nan", hexadecimal, a leading plus and
// leading spaces. "1e400" has valid form but overflows a double.
TEST(ServicePlan, RunSecondsUseThePlayersGrammarAndRange) {
    const std::pair<const char*, const char*> cases[] = {
        {"900", "ok"},  {"1e2", "ok"},  {"1", "ok"},   {"1.5", "ok"},   {"9E2", "ok"},
        {"900.5", "service_arguments"}, {"901", "service_arguments"},   {"0.5", "service_arguments"},
        {"0", "service_arguments"},     {"inf", "service_arguments"},   {"nan", "service_arguments"},
        {"0x10", "service_arguments"},  {"0x1p3", "service_arguments"}, {"+5", "service_arguments"},
        {"-5", "service_arguments"},    {" 5", "service_arguments"},    {"5 ", "service_arguments"},
        {"", "service_arguments"},      {"1e400", "service_arguments"},
    };
    // One site serves all cases because runSeconds replaces the whole argument list on every pass.
    ServiceSite site;
    for (const auto& [n, expected] : cases) {
        runSeconds(site, n);
        EXPECT_EQ(codeOf([&] { ServicePlan plan(site.planPath); }), expected) << "N = \"" << n << "\"";
    }
    // Checks the parsed value as well as acceptance: 1 times 10 squared is 100, not 1 with the
    // rest ignored.
    EXPECT_EQ(serviceRunSeconds("1e2"), 100.0);
}

}  // namespace
}  // namespace sorvanti
