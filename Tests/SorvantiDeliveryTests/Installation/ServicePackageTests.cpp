/*
 * Writes service packages to real directories and checks what the writer leaves there and what the
 * verifier accepts. Each case builds its own PackageSite, so no state passes between them. The
 * usual path is to write into the staging or service directory, keep the returned manifest bytes,
 * perhaps move or damage the package, and hand the digest of those bytes to verifyPackage().
 * Results are compared as text from outcomeOf(): "ok", or the error type and case. Generated
 * documents are also read back through independent readers, so that types and paths are checked
 * apart from the writer.
 */
#include "SorvantiDelivery/Installation/ServicePackage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ServicePackageFixtures.h"
#include "InstallationTestSupport.h"
#include "PropertyListReader.h"
#include "SorvantiDelivery/Installation/InstallationRecords.h"
#include "SorvantiStartup/Failure.h"
#include "SorvantiStartup/ServicePlan.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Uuid.h"

namespace sorvanti::installation {
namespace {

using testing::entriesOf;
using testing::modeOf;
using testing::outcomeOf;
using testing::PackageSite;
using testing::PropertyListNode;
using testing::readTestFile;
using testing::writeTestFile;
namespace fs = std::filesystem;
using namespace testing::outcomes;

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

JsonObjectReader documentAt(const std::string& path) { return JsonObjectReader::parse(readTestFile(path)); }

// In byte order, uppercase first, because it is compared as a vector with the sorted result of
// entriesOf(). That list includes hidden entries, so a leftover temporary breaks the equality too.
const std::vector<std::string> packageEntries = {"SorvantiPlayer", "SorvantiStartup", "agent.plist", "config.json",
                                                 "service.json", "sha256.json", "sorvanti-service.sh"};

// The package is built in one directory but describes another: files go to staging, while the
// paths written inside them lead to the final service directory.
TEST(ServicePackageTests, aStagedPackageNamesOnlyTheServiceDirectory) {
    PackageSite site;
    const Bytes manifestBytes = site.writeInto(site.staging);

    EXPECT_EQ(entriesOf(site.staging), packageEntries);
    for (const std::string& name : packageEntries) {
        // The files that isInputName() accepts must be executable by the owner; the others are
        // readable and writable by the owner only. Neither mode grants anything to group or
        // others.
        const bool executable = isInputName(name);
        EXPECT_EQ(modeOf(site.staging + "/" + name), executable ? 0700U : 0600U) << name;
    }
    EXPECT_EQ(readTestFile(site.staging + "/SorvantiPlayer"), readTestFile(site.bundle + "/bin/SorvantiPlayer"));
    EXPECT_EQ(readTestFile(site.staging + "/sorvanti-service.sh"),
              readTestFile(site.bundle + "/Scripts/sorvanti-service.sh"));
    // These documents hold absolute paths and the package is moved after staging. A path into the
    // staging directory would lead nowhere once the move is done.
    for (const char* name : {"config.json", "service.json", "agent.plist"}) {
        EXPECT_EQ(readTestFile(site.staging + "/" + name).find(".service-preparing"), std::string::npos) << name;
    }

    // The configuration, frozen to the byte: compact, sorted, "/" raw, no trailing newline.
    const std::string configuration = readTestFile(site.staging + "/config.json");
    EXPECT_EQ(configuration, R"({"credentialPath":")" + site.credentialPath +
                                 R"(","deviceID":"device-0001","hotelID":"hotel-tokyo","inbox":")" + site.siteRoot +
                                 R"(/inbox","outputPolicy":"headphoneJack","root":")" + site.siteRoot +
                                 R"(/runtime","schemaVersion":1,"serverURL":"https://management.example/v1/"})");

    // The manifest: six names, not itself; the plan's digests are its entries'.
    EXPECT_EQ(readTestFile(site.staging + "/sha256.json"), textOf(manifestBytes));
    // Parsed from the bytes that the writer returned, which the line above has shown to be the
    // same as those on disk.
    const PackageManifest manifest = PackageManifest::fromJson(JsonObjectReader::parse(textOf(manifestBytes)));
    std::set<std::string> names;
    for (const auto& [name, identity] : manifest.files) {
        names.insert(name);
        const Bytes bytes = read(site.staging + "/" + name, packageFileLimit, true);
        // Size and digest are computed afresh from the file, so the manifest is checked against
        // the disk and not against the writer's own figures.
        EXPECT_EQ(identity, (FileIdentity{.sha256 = digest(bytes), .bytes = static_cast<std::int64_t>(bytes.size())}))
            << name;
    }
    // "sha256.json" cannot list itself, since its digest would change with the entry that records
    // it. It is covered by the digest passed to verifyPackage() instead.
    EXPECT_EQ(names, (std::set<std::string>{"SorvantiPlayer", "SorvantiStartup", "agent.plist", "config.json",
                                            "service.json", "sorvanti-service.sh"}));

    const JsonObjectReader plan = documentAt(site.staging + "/service.json");
    // Refuses additional keys as well as missing ones, so a key added to the plan has to be added
    // here.
    plan.requireExactKeys({"schemaVersion", "startup", "startupSHA256", "player", "playerSHA256", "config",
                           "configSHA256", "maintenance", "arguments", "qualification"});
    EXPECT_EQ(plan.string("startup"), site.service + "/SorvantiStartup");
    EXPECT_EQ(plan.string("player"), site.service + "/SorvantiPlayer");
    EXPECT_EQ(plan.string("config"), site.service + "/config.json");
    // The plan repeats three digests that the manifest also holds. They must agree, or a package
    // could pass verification and still be refused when the plan is checked against its files.
    EXPECT_EQ(plan.string("startupSHA256"), manifest.files.at("SorvantiStartup").sha256);
    EXPECT_EQ(plan.string("playerSHA256"), manifest.files.at("SorvantiPlayer").sha256);
    EXPECT_EQ(plan.string("configSHA256"), manifest.files.at("config.json").sha256);
    // Both keys have to be present with a null value: at() throws when a key is absent, so leaving
    // them out would not pass.
    EXPECT_TRUE(plan.json().at("maintenance").is_null());
    EXPECT_TRUE(plan.json().at("qualification").is_null());
    EXPECT_EQ(plan.json().at("arguments"), JsonValue::array({"--compact-deployment"}));

    EXPECT_EQ(outcomeOf([&] { verifyPackage(site.staging, digest(manifestBytes)); }), ok);
}

// Reads the agent description with a reader that keeps integers, Booleans and strings apart,
// because launchd gives meaning to the type as well as to the text.
TEST(ServicePackageTests, theAgentDescriptionReadsBackWithItsTypes) {
    PackageSite site;
    site.writeInto(site.staging);
    const PropertyListNode agent = testing::readPropertyList(readTestFile(site.staging + "/agent.plist"));
    using Type = PropertyListNode::Type;

    ASSERT_EQ(agent.type, Type::dictionary);
    // The twelve keys are the ones checked below, so an additional key fails here even if each of
    // the known ones is right.
    EXPECT_EQ(agent.entries.size(), 12U);
    EXPECT_EQ(agent["Label"].text, site.label);
    const PropertyListNode& arguments = agent["ProgramArguments"];
    ASSERT_EQ(arguments.type, Type::array);
    // An ASSERT, because the next lines index the items directly and a shorter list would be read
    // past its end.
    ASSERT_EQ(arguments.items.size(), 3U);
    EXPECT_EQ(arguments.items[0].text, site.service + "/SorvantiStartup");
    EXPECT_EQ(arguments.items[1].text, "--service");
    EXPECT_EQ(arguments.items[2].text, site.service + "/service.json");
    for (const char* key : {"ThrottleInterval", "ExitTimeOut"}) {
        // The type is checked separately because 60 written as a string would keep the text "60"
        // and leave the node's integer at 0.
        EXPECT_EQ(agent[key].type, Type::integer) << key;
        EXPECT_EQ(agent[key].integer, 60) << key;
    }
    // With SuccessfulExit false, launchd starts the job again after an unsuccessful exit and
    // leaves it stopped after a clean one. A plain true for KeepAlive would restart it in both
    // cases, hence the checks on the dictionary and its single entry.
    ASSERT_EQ(agent["KeepAlive"].type, Type::dictionary);
    EXPECT_EQ(agent["KeepAlive"].entries.size(), 1U);
    EXPECT_EQ(agent["KeepAlive"]["SuccessfulExit"].type, Type::boolean);
    EXPECT_FALSE(agent["KeepAlive"]["SuccessfulExit"].boolean);
    EXPECT_EQ(agent["RunAtLoad"].type, Type::boolean);
    EXPECT_TRUE(agent["RunAtLoad"].boolean);
    EXPECT_EQ(agent["AbandonProcessGroup"].type, Type::boolean);
    // With this key false, launchd ends processes left in the job's process group when the job
    // itself dies, so children do not outlive it unnoticed.
    EXPECT_FALSE(agent["AbandonProcessGroup"].boolean);
    EXPECT_EQ(agent["ProcessType"].text, "Interactive");
    EXPECT_EQ(agent["WorkingDirectory"].text, site.service);
    EXPECT_EQ(agent["StandardOutPath"].text, "/dev/null");
    EXPECT_EQ(agent["StandardErrorPath"].text, "/dev/null");
    const PropertyListNode& environment = agent["EnvironmentVariables"];
    // The count makes sure that nothing beyond the search path and the two locale settings is
    // passed on.
    EXPECT_EQ(environment.entries.size(), 3U);
    EXPECT_EQ(environment["PATH"].text, "/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(environment["LANG"].text, "C");
    EXPECT_EQ(environment["LC_ALL"].text, "C");
}

// Joins the writer to the code that later consumes its output: ServicePlan has to accept the
// documents as written, once the package is at the place they name.
TEST(ServicePackageTests, theSupervisorAcceptsTheMovedPackage) {
    PackageSite site;
    const Bytes manifestBytes = site.writeInto(site.staging);
    // Verification after the move uses the digest from before it, which shows that the manifest
    // does not depend on the directory the package was written to.
    moveExclusively(site.staging, site.service);
    EXPECT_EQ(outcomeOf([&] { verifyPackage(site.service, digest(manifestBytes)); }), ok);

    try {
        const ServicePlan plan(site.service + "/service.json");
        EXPECT_EQ(plan.directory, site.service);
        EXPECT_EQ(plan.startup, site.service + "/SorvantiStartup");
        EXPECT_EQ(plan.player, site.service + "/SorvantiPlayer");
        EXPECT_EQ(plan.config, site.service + "/config.json");
        // The plan document has no "root" key. The value matches the one in config.json, so this
        // also shows that the configuration was reached through the plan.
        EXPECT_EQ(plan.root, site.siteRoot + "/runtime");
        EXPECT_EQ(plan.arguments, std::vector<std::string>{"--compact-deployment"});
        EXPECT_FALSE(plan.maintenancePlan.has_value());
        EXPECT_EQ(plan.stallLimit, 60);  // production timing
    } catch (const Failure& failure) {
        // Turns a refusal into a failure that names its code; the exception alone would not say
        // which rule was broken.
        FAIL() << "service plan refused: " << failure.code;
    }
}

// Writing again over a complete package must give the same manifest and leave the files alone,
// along with documents that other programs have put beside them.
TEST(ServicePackageTests, rewritingOverAPreparedServiceDirectoryChangesNothing) {
    PackageSite site;
    const Bytes first = site.writeInto(site.service);
    // What the supervisor and the start chain leave beside the package once the agent ran.
    writeTestFile(site.service + "/service-state.json", "{}");
    writeTestFile(site.service + "/config.json.startup-maintenance.json", "{}");
    // The inode number is kept because equal contents would not reveal a file that was written
    // anew and renamed into place. An unchanged inode shows that the existing file stayed.
    struct stat before {};
    ASSERT_EQ(::lstat((site.service + "/SorvantiStartup").c_str(), &before), 0);

    EXPECT_EQ(site.writeInto(site.service), first);
    struct stat after {};
    ASSERT_EQ(::lstat((site.service + "/SorvantiStartup").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readTestFile(site.service + "/service-state.json"), "{}");
}

TEST(ServicePackageTests, writingRefusesChangedFilesAndBundles) {
    {
        PackageSite site;
        site.writeInto(site.service);
        std::string configuration = readTestFile(site.service + "/config.json");
        // Replaces the closing brace with a space, so the length stays the same and a comparison
        // by size would not notice. The writer has to refuse a file that differs instead of
        // replacing it.
        configuration.back() = ' ';
        fs::remove(site.service + "/config.json");
        writeTestFile(site.service + "/config.json", configuration);
        EXPECT_EQ(outcomeOf([&] { site.writeInto(site.service); }), changedInput);
    }
    {
        // The bundle's player replaced after its manifest was read.
        PackageSite site;
        fs::remove(site.bundle + "/bin/SorvantiPlayer");
        // The mode is that of a proper executable, so only the contents differ from the bundle
        // manifest, and the outcome is invalidBundle rather than unsafePath.
        writeTestFile(site.bundle + "/bin/SorvantiPlayer", "#!/bin/sh\n# another player\n", 0755);
        EXPECT_EQ(outcomeOf([&] { site.writeInto(site.staging); }), invalidBundle);
    }
    {
        PackageSite site;
        installation::PackageSource source = site.source(site.staging);
        // The script still exists in the bundle. Without a manifest entry there is no digest to
        // hold it to, and that alone is enough to refuse it.
        source.bundleManifest.erase("Scripts/sorvanti-service.sh");
        // writePackage() is called directly in this case, so the test makes the target directory
        // itself.
        directory(site.staging, true);
        EXPECT_EQ(outcomeOf([&] { writePackage(source); }), invalidBundle);
    }
    {
        PackageSite site;
        // Mode 0775 differs from 0755 by the write bit for the group. The contents are untouched,
        // so the refusal comes from the permissions alone.
        ASSERT_EQ(::chmod((site.bundle + "/bin/SorvantiStartup").c_str(), 0775), 0);
        EXPECT_EQ(outcomeOf([&] { site.writeInto(site.staging); }), unsafePath);
    }
}

// A publication killed before its move leaves its temporary in the target; the next run, holding
// the leases, clears it instead of refusing the directory for good.
TEST(ServicePackageTests, aCrashedEarlierRunsTemporariesAreCleared) {
    PackageSite site;
    directory(site.staging, true);
    // Two forms of temporary name are left behind, ".prepare-" with an uppercase UUID and
    // ".startup-" with six characters. Both must be recognised, or the exact list of entries below
    // would not match.
    writeTestFile(site.staging + "/.prepare-" + UUID::random().uppercaseString(), "half");
    writeTestFile(site.staging + "/.startup-Ab12Cd", "half");
    const Bytes manifestBytes = site.writeInto(site.staging);
    EXPECT_EQ(entriesOf(site.staging), packageEntries);
    EXPECT_EQ(outcomeOf([&] { verifyPackage(site.staging, digest(manifestBytes)); }), ok);
}

// ---- verification ----

// Rewrites "sha256.json" with `manifest` and gives its digest.
std::string rewriteManifest(const std::string& directory, const std::string& text) {
    fs::remove(directory + "/sha256.json");
    writeTestFile(directory + "/sha256.json", text);
    // Returns the digest of the new text. A case that passes it on gets beyond the digest check,
    // so the refusal has to come from a later one; a case that returns the digest of the original
    // manifest tests the digest check itself.
    return Sha256::hex(text);
}

// Each change receives the package directory and the original manifest text, damages one thing,
// and returns the digest to verify against. The expected text pins which check refuses the
// package, not just that one does.
TEST(ServicePackageTests, verificationFindsEveryDeparture) {
    using Change = std::function<std::string(const std::string& directory, const std::string& manifest)>;
    const auto keep = [](const std::string&, const std::string& manifest) { return Sha256::hex(manifest); };
    // Changes the mode and nothing else. A mode that is private but wrong for the file gives
    // changedInput, while 0644, which lets others read, gives unsafePath.
    const auto chmodTo = [](const char* name, unsigned mode) -> Change {
        return [name, mode](const std::string& directory, const std::string& manifest) {
            fs::permissions(directory + "/" + name, static_cast<fs::perms>(mode), fs::perm_options::replace);
            return Sha256::hex(manifest);
        };
    };
    // The name is captured by value, as the returned function runs long after addFile() has
    // returned.
    const auto addFile = [](std::string name) -> Change {
        return [name](const std::string& directory, const std::string& manifest) {
            writeTestFile(directory + "/" + name, "{}");
            return Sha256::hex(manifest);
        };
    };
    // The first two rows must verify; they guard against a check so strict that it refuses a good
    // package or the two documents known to appear beside it. One later row expects a JsonError,
    // since a manifest that cannot be decoded passes the decoder's error on unchanged.
    const struct {
        const char* name;
        Change change;
        std::string expected;
    } cases[] = {
        {"as written", keep, ok},
        {"with the supervisor's and start chain's documents",
         [](const std::string& directory, const std::string& manifest) {
             // These two names are tolerated in the directory although the manifest does not list
             // them; "notes.txt" further down shows that other names are not.
             writeTestFile(directory + "/service-state.json", "{}");
             writeTestFile(directory + "/config.json.startup-maintenance.json", "{}");
             return Sha256::hex(manifest);
         },
         ok},
        {"another expected digest", [](auto&, auto&) { return std::string(64, '0'); }, changedInput},
        {"manifest re-encoded",
         [](const std::string& directory, const std::string& manifest) {
             // The values stay the same and only the layout changes. With the original digest
             // expected, this shows that the manifest is held to its bytes and not to its meaning.
             rewriteManifest(directory, writeJson(parseJson(manifest), JsonStyle::pretty));
             return Sha256::hex(manifest);
         },
         changedInput},
        {"a leftover temporary", addFile(".prepare-" + UUID::random().uppercaseString()),
         incompletePreparation},
        {"a stray file", addFile("notes.txt"), incompletePreparation},
        {"a seventh manifest key naming a matching file",
         [](const std::string& directory, const std::string& manifest) {
             // The additional file exists and agrees with its entry in size and digest, so the
             // only thing left to refuse is the unexpected name.
             writeTestFile(directory + "/extra", "x");
             JsonValue value = parseJson(manifest);
             value["extra"] = FileIdentity{.sha256 = Sha256::hex(std::string("x")), .bytes = 1}.json();
             return rewriteManifest(directory, writeJson(value));
         },
         incompletePreparation},
        {"a manifest key missing",
         [](const std::string& directory, const std::string& manifest) {
             JsonValue value = parseJson(manifest);
             // The file itself stays in the directory; just its entry goes, and the new manifest
             // comes with its own matching digest.
             value.erase("agent.plist");
             return rewriteManifest(directory, writeJson(value));
         },
         incompletePreparation},
        {"a manifest that is no object of identities",
         [](const std::string& directory, const std::string&) { return rewriteManifest(directory, "[]"); },
         "JsonError.wrongType"},
        {"an executable with mode 0600", chmodTo("SorvantiPlayer", 0600), changedInput},
        {"the configuration with mode 0700", chmodTo("config.json", 0700), changedInput},
        {"a file with mode 0644", chmodTo("service.json", 0644), unsafePath},
        {"the directory with mode 0755",
         [](const std::string& directory, const std::string& manifest) {
             fs::permissions(directory, static_cast<fs::perms>(0755), fs::perm_options::replace);
             return Sha256::hex(manifest);
         },
         unsafePath},
        {"a listed file absent",
         [](const std::string& directory, const std::string& manifest) {
             // A missing file is reported as unsafePath, the same case as for a file with the
             // wrong kind of permissions, and not as an incomplete preparation.
             fs::remove(directory + "/agent.plist");
             return Sha256::hex(manifest);
         },
         unsafePath},
        {"a listed file linked twice",
         [](const std::string& directory, const std::string& manifest) {
             // The second link lies outside the package, so the directory listing is unchanged and
             // the contents still match. Only the link count of 2 gives it away: such a file could
             // be altered through its other name.
             fs::create_hard_link(directory + "/agent.plist", directory + "/../agent-copy");
             return Sha256::hex(manifest);
         },
         unsafePath},
        {"a listed file changed in place",
         [](const std::string& directory, const std::string& manifest) {
             std::string plist = readTestFile(directory + "/agent.plist");
             // Overwrites a single character and keeps the length, so the recorded size still fits
             // and only the digest can show the difference.
             plist[plist.size() - 2] = 'X';
             fs::remove(directory + "/agent.plist");
             writeTestFile(directory + "/agent.plist", plist);
             return Sha256::hex(manifest);
         },
         changedInput},
        {"a listed file grown",
         [](const std::string& directory, const std::string& manifest) {
             fs::remove(directory + "/service.json");
             // Four bytes in place of a plan with ten keys: the size departs from the manifest
             // here as well as the digest.
             writeTestFile(directory + "/service.json", "{}{}");
             return Sha256::hex(manifest);
         },
         changedInput},
        {"the manifest missing",
         [](const std::string& directory, const std::string& manifest) {
             fs::remove(directory + "/sha256.json");
             return Sha256::hex(manifest);
         },
         unsafePath},
        {"the manifest over its limit",
         [](const std::string& directory, const std::string&) {
             // One byte over the limit, and returned with its matching digest. The outcome
             // fileBudget shows that the size is judged before the text is parsed, since blanks
             // alone would not decode.
             return rewriteManifest(directory, std::string(packageManifestLimit + 1, ' '));
         },
         fileBudget},
    };
    for (const auto& entry : cases) {
        // A new site for each row, as a damaged package could not serve the next one.
        PackageSite site;
        const std::string manifest = textOf(site.writeInto(site.service));
        const std::string expectedManifest = entry.change(site.service, manifest);
        EXPECT_EQ(outcomeOf([&] { verifyPackage(site.service, expectedManifest); }), entry.expected) << entry.name;
    }
}

// Zero is a valid size from end to end: the writer copies such a file, the manifest records it
// with the digest of no bytes, and verification accepts it instead of taking it for a missing or
// unfinished one.
TEST(ServicePackageTests, anEmptyPackageFileVerifies) {
    PackageSite site(PackageSite::Inputs{.script = ""});
    const Bytes manifestBytes = site.writeInto(site.staging);
    const PackageManifest manifest = PackageManifest::fromJson(JsonObjectReader::parse(textOf(manifestBytes)));
    EXPECT_EQ(manifest.files.at("sorvanti-service.sh"),
              (FileIdentity{.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", .bytes = 0}));
    EXPECT_EQ(outcomeOf([&] { verifyPackage(site.staging, digest(manifestBytes)); }), ok);
}

}  // namespace
}  // namespace sorvanti::installation
