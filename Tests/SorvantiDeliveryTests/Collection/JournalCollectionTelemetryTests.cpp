/*
 * Follows a diagnostics snapshot from the monitor to the server's verdict.
 * JournalCollectionReport::make turns the snapshot into a report, and
 * JournalCollectionTelemetry::header numbers it and returns it as base64 JSON for a request
 * header. The numbering rests on a directory on disk: a lock file admits one telemetry object at a
 * time, and generation.json keeps the device identity with the last run used. Asking for a header
 * moves the delivery state to pending or localDeferred, and received() then replaces it with what
 * the server's reply says. The report tests at the end need no directory and check which samples
 * can be given an age.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Collection/JournalCollectionMonitor.h"
#include "SorvantiDelivery/Collection/JournalCollectionReport.h"
#include "SorvantiDelivery/Collection/JournalCollectionTelemetry.h"
#include "SorvantiDelivery/Transport/PrivateDocuments.h"
#include "SorvantiDeliveryTests/Transport/TransportTestSupport.h"
#include "SorvantiSupport/Base64.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The report a header value carries, as JSON text; empty when there is no header.
std::string reportText(const std::optional<std::string>& header) {
    // A missing header and an undecodable one give different texts, and neither is a JSON object,
    // so a comparison with a report fails with a readable message.
    if (!header) return {};
    const auto bytes = base64::decode(*header);
    return bytes ? text(*bytes) : "not base64";
}

// Needs a header that is present and valid, because the empty text of a missing header cannot be
// parsed as an object.
std::int64_t sequenceOf(const std::optional<std::string>& header) {
    return JsonObjectReader::parse(reportText(header)).int64("sequence");
}

unsigned modeOf(const fs::path& path) {
    // lstat looks at the path itself, so a symbolic link would be measured instead of its target.
    // The mask removes the file type bits and leaves the permission bits with set-id and sticky.
    // If lstat fails, the zeroed struct makes the result 0, which matches none of the expected
    // modes.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The paths are built from scratch, so it has to stay the first member: members are initialised in
// declaration order. The diagnostics in fresh come from a monitor that has recorded nothing, which
// gives the smallest report: no lanes and a waiting worker.
struct JournalCollectionTelemetryTest : ::testing::Test {
    testing::ScratchDirectory scratch;
    fs::path credentialPath = scratch / "credential.json";
    fs::path directory = scratch / "log-collection" / "diagnostics";
    JournalCollectionDiagnostics fresh = JournalCollectionMonitor().snapshot();

    JournalCollectionTelemetryTest() { writeCredential("device-1"); }

    void writeCredential(const std::string& deviceID, unsigned mode = 0600) const {
        // No test in this fixture connects to this address. It matters as part of the identity
        // that is stored with the run number.
        Credential credential = testing::sampleCredential("http://127.0.0.1:9");
        credential.deviceID = deviceID;
        // Removing first makes the mode apply to a newly created file. It also deletes a symbolic
        // link left at this path, where writing through it would change the target and keep the
        // link.
        fs::remove(credentialPath);
        testing::writeTestFile(credentialPath, text(encodeCredential(credential)), mode);
    }
    // Each call makes an independent object over the same two paths, as another process would
    // have. The pointer lets a test end one object's life, and with it the hold on the directory,
    // at a chosen moment.
    std::unique_ptr<JournalCollectionTelemetry> telemetry() const {
        return std::make_unique<JournalCollectionTelemetry>(credentialPath, directory);
    }
    std::string generationText() const { return testing::readTestFile(directory / "generation.json"); }
    void writeGeneration(const std::string& content) const {
        fs::create_directories(directory);
        // create_directories applies the umask, which usually leaves group and others with access.
        // Both levels are narrowed to 0700 so that a refusal comes from the document under test
        // and not from the directory modes.
        fs::permissions(scratch / "log-collection", fs::perms::owner_all);
        fs::permissions(directory, fs::perms::owner_all);
        fs::remove(directory / "generation.json");
        testing::writeTestFile(directory / "generation.json", content);
    }
};

TEST_F(JournalCollectionTelemetryTest, theFirstHeaderReservesRunOneInAFreshDirectory) {
    const auto subject = telemetry();
    EXPECT_EQ(subject->deliveryState(), "notSent");
    // Constructing the object must not touch the disk; the directory appears with the first
    // header.
    EXPECT_FALSE(fs::exists(scratch / "log-collection"));

    // This call creates both directories, takes the lock and stores run 1 before it returns the
    // report with sequence 1.
    const std::optional<std::string> header = subject->header(fresh, 100);
    EXPECT_EQ(
        reportText(header),
        R"({"lanes":{},"retryDelaySeconds":10,"runGeneration":1,"schemaVersion":1,"sequence":1,"workerState":"waiting"})");
    EXPECT_EQ(subject->deliveryState(), "pending");
    EXPECT_EQ(modeOf(scratch / "log-collection"), 0700u);
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(directory / "telemetry.lock"), 0600u);
    // The identity is stored beside the run so that a later object can tell whether the numbering
    // belongs to its own device and server.
    EXPECT_EQ(generationText(),
              R"({"identity":{"deviceID":"device-1","hotelID":"hotel-1","serverURL":"http://127.0.0.1:9"},"run":1})");
    // Further headers of the same object count the sequence upwards, from 1 to 2 here.
    EXPECT_EQ(sequenceOf(subject->header(fresh, 101)), 2);
}

TEST_F(JournalCollectionTelemetryTest, oneObjectAtATimeNumbersADirectory) {
    auto first = telemetry();
    ASSERT_TRUE(first->header(fresh, 1).has_value());

    const auto second = telemetry();
    // The first object still holds the directory, so the second gets no header and no exception.
    // The refusal does not disturb the holder, whose next report has sequence 2.
    EXPECT_FALSE(second->header(fresh, 2).has_value());
    EXPECT_EQ(second->deliveryState(), "localDeferred");
    EXPECT_EQ(sequenceOf(first->header(fresh, 3)), 2);

    // Destroying the holder frees the directory. The waiting object can then reserve on its next
    // call without being rebuilt.
    first.reset();
    const std::optional<std::string> retried = second->header(fresh, 4);
    ASSERT_TRUE(retried.has_value()) << "a failed reservation is tried again";
    const JsonObjectReader report = JsonObjectReader::parse(reportText(retried));
    // Run 1 was used by the first object, so the stored value moves on to 2. The sequence begins
    // at 1 because the failed attempt never had a run to count in.
    EXPECT_EQ(report.int64("runGeneration"), 2);
    EXPECT_EQ(report.int64("sequence"), 1);
    EXPECT_EQ(second->deliveryState(), "pending");
}

TEST_F(JournalCollectionTelemetryTest, anOversizedReportIsNotSentButUsesItsSequence) {
    const auto subject = telemetry();
    ASSERT_EQ(sequenceOf(subject->header(fresh, 1)), 1);
    JournalCollectionDiagnostics large = fresh;
    // Each warning costs 17 letters, two quotes and a comma, so 200 of them take 3999 bytes, and
    // the rest of the report pushes the total over the limit. The assertion below proves this, so
    // the test cannot pass on a report that would have fitted.
    large.lanes["song"].warnings.assign(200, "backlogPersistent");
    ASSERT_GT(delivery::encoded(JournalCollectionReport::make(large, 1, 2, 1).json()).size(),
              JournalCollectionTelemetry::reportLimit);
    EXPECT_FALSE(subject->header(large, 2).has_value());
    EXPECT_EQ(subject->deliveryState(), "localDeferred");
    // The dropped report used up sequence 2, so the next one is 3. A number is never given to two
    // different reports, at the price of a gap.
    EXPECT_EQ(sequenceOf(subject->header(fresh, 3)), 3);
}

TEST_F(JournalCollectionTelemetryTest, aReportOfExactlyTheLimitIsSentAndFitsTheHeader) {
    const auto subject = telemetry();
    JournalCollectionDiagnostics sized = fresh;
    // The empty warning puts its quotes into the measured base, so each letter added afterwards
    // lengthens the JSON by exactly one byte.
    sized.lanes["song"].warnings.push_back("");
    // Run, sequence and uptime are those the header call will use. Other values could have more
    // digits, and the padded report would then miss the limit.
    const std::size_t base = delivery::encoded(JournalCollectionReport::make(sized, 1, 1, 1).json()).size();
    sized.lanes["song"].warnings.back() = std::string(JournalCollectionTelemetry::reportLimit - base, 'w');
    const std::optional<std::string> header = subject->header(sized, 1);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(reportText(header).size(), JournalCollectionTelemetry::reportLimit);
    // Base64 turns each started group of 3 bytes into 4 characters, so 5464 characters are 1366
    // groups, room for at most 4098 bytes.
    EXPECT_LE(header->size(), 5464u);
}

TEST_F(JournalCollectionTelemetryTest, aDirectoryOrCredentialThatDoesNotFitGivesNoHeader) {
    // The text stops right after the run key, so a case completes the document by appending a
    // number and the closing brace.
    const std::string stored =
        R"({"identity":{"deviceID":"device-1","hotelID":"hotel-1","serverURL":"http://127.0.0.1:9"},"run":)";
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool headerExpected;
    };
    // The stored run is the last one used, and the next must still be at most 2^53 - 1. A stored
    // 9007199254740990 can advance to 9007199254740991 and is accepted, while a stored
    // 9007199254740991 has no successor and is refused. Run 0 is refused because runs start at 1.
    const std::vector<Case> cases{
        {"another device",
         [&] {
             writeGeneration(
                 R"({"identity":{"deviceID":"device-2","hotelID":"hotel-1","serverURL":"http://127.0.0.1:9"},"run":4})");
         },
         false},
        {"another anchor",
         [&] {
             writeGeneration(
                 R"({"identity":{"deviceID":"device-1","hotelID":"hotel-1","serverURL":"http://127.0.0.1:9","trustAnchorSHA256":"00"},"run":4})");
         },
         false},
        {"run 0", [&] { writeGeneration(stored + "0}"); }, false},
        {"run 2^53 - 1", [&] { writeGeneration(stored + "9007199254740991}"); }, false},
        {"run 2^53 - 2", [&] { writeGeneration(stored + "9007199254740990}"); }, true},
        {"stray file",
         [&] {
             writeGeneration(stored + "4}");
             testing::writeTestFile(directory / "notes.txt", "");
         },
         false},
        {"temporary beside the document",
         [&] {
             // A leftover temporary file is tolerated when the document is there, since the run
             // number is still known.
             writeGeneration(stored + "4}");
             testing::writeTestFile(directory / ".write-1", "");
         },
         true},
        {"temporary alone",
         [&] {
             // Without the document the same leftover is refused. The directory has been used
             // before, and starting again at run 1 could repeat numbers already sent.
             fs::create_directories(directory);
             fs::permissions(scratch / "log-collection", fs::perms::owner_all);
             fs::permissions(directory, fs::perms::owner_all);
             testing::writeTestFile(directory / ".write-1", "");
         },
         false},
        {"credential readable by group", [&] { writeCredential("device-1", 0640); }, false},
        {"credential through a link",
         [&] {
             // The rename keeps the content and mode 0600, so the link is the one thing wrong with
             // this credential.
             fs::rename(credentialPath, scratch / "real.json");
             fs::create_symlink(scratch / "real.json", credentialPath);
         },
         false},
        {"directory open to others",
         [&] {
             writeGeneration(stored + "4}");
             // One extra execute bit for others, making 0701, is enough for a refusal.
             fs::permissions(directory, fs::perms::others_exec, fs::perm_options::add);
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case starts from no directory, no link target and a valid credential. The previous
        // telemetry object ended with its loop pass, so its lock is gone before the directory is
        // removed.
        fs::remove_all(scratch / "log-collection");
        fs::remove(scratch / "real.json");
        writeCredential("device-1");
        c.setup();
        // Taken after the setup and before the telemetry object runs. It stays empty for cases
        // that leave no document, and the comparison below is then skipped.
        const std::string before = fs::exists(directory / "generation.json") ? generationText() : "";
        const auto subject = telemetry();
        EXPECT_EQ(subject->header(fresh, 1).has_value(), c.headerExpected) << c.name;
        EXPECT_EQ(subject->deliveryState(), c.headerExpected ? "pending" : "localDeferred") << c.name;
        if (!c.headerExpected && !before.empty()) {
            EXPECT_EQ(generationText(), before) << c.name << ": a refused document is left as it was";
        }
    }
}

// The five known words are matched exactly, including letter case and JSON type. Anything else,
// even an empty body or one that is not JSON, becomes unsupported and must not throw, because a
// server without this feature may answer in its own way.
TEST_F(JournalCollectionTelemetryTest, theServersVerdictIsKeptExactlyAsGiven) {
    const auto subject = telemetry();
    const std::vector<std::pair<std::string, std::string>> replies{
        {R"({"journalDiagnosticsDelivery":"accepted","assignment":null})", "accepted"},
        {R"({"journalDiagnosticsDelivery":"stale"})", "stale"},
        {R"({"journalDiagnosticsDelivery":"conflict"})", "conflict"},
        {R"({"journalDiagnosticsDelivery":"rejected"})", "rejected"},
        {R"({"journalDiagnosticsDelivery":"deferred"})", "deferred"},
        {R"({"journalDiagnosticsDelivery":"Accepted"})", "unsupported"},
        {R"({"journalDiagnosticsDelivery":1})", "unsupported"},
        {R"({"other":"accepted"})", "unsupported"},
        {R"(["accepted"])", "unsupported"},
        {"accepted", "unsupported"},
        {"", "unsupported"},
    };
    for (const auto& [body, state] : replies) {
        // A reply belongs to a report that was sent, so each pass asks for a header before it
        // hands over the body.
        ASSERT_TRUE(subject->header(fresh, 1).has_value());
        subject->received(std::vector<std::uint8_t>(body.begin(), body.end()));
        EXPECT_EQ(subject->deliveryState(), state) << body;
    }
}

// A snapshot with one lane per way a sample can be there or not.
TEST(JournalCollectionReport, aLaneCarriesASampleOnlyWhenItsLastSuccessCanBeDated) {
    JournalCollectionDiagnostics snapshot;
    snapshot.workerState = "collecting";
    snapshot.retryDelaySeconds = 120;
    const JournalCollectionResult result{
        .state = "received",
        .lane = "song",
        .receivedThrough = 64,
        .pendingEvents = 86,
        .databaseBytes = 90112,
        .sourceLatestSequence = 150,
        .sourceSampledAtUnix = 1'765'000'000.0,
        .retention = JournalCollectionRetention{
            .maximumEvents = 100000, .maximumDatabaseBytes = 1073741824, .maximumEncodedBytes = 536870912}};
    // The four lanes start out identical, with a sample taken at uptime 400. The three changes
    // after the loop then spoil one precondition each, and "dated" stays whole.
    for (const char* lane : {"dated", "noLatest", "noUptime", "later"}) {
        snapshot.lanes[lane] =
            JournalCollectionLaneDiagnostics{.lastAttemptOutcome = "deferred",
                                             .failureReason = JournalCollectionReason::Case::rateLimited,
                                             .consecutiveFailures = 2,
                                             .backlogObservedSeconds = 40'000'000,
                                             .warnings = {}};
        snapshot.results[lane] = result;
        snapshot.sampleUptimes[lane] = 400;
    }
    snapshot.results["noLatest"].sourceLatestSequence.reset();
    snapshot.sampleUptimes.erase("noUptime");
    // Half a second after the report's uptime of 1000, so this sample would have a negative age.
    snapshot.sampleUptimes["later"] = 1000.5;

    const JournalCollectionReport report = JournalCollectionReport::make(snapshot, 3, 9, 1000);
    // The sample's age is 1000 - 400 = 600 seconds. The backlog of 40,000,000 seconds is cut to
    // 31,622,400, which is 366 days of 86,400 seconds. The growth count and the trend were not set
    // above and show their defaults.
    EXPECT_EQ(
        text(delivery::encoded(report.lanes.at("dated").json())),
        R"({"backlogObservedSeconds":31622400,"consecutiveFailures":2,"consecutiveGrowthSamples":0,)"
        R"("failureReason":"rateLimited","lastAttemptOutcome":"deferred","pendingTrend":"unknown",)"
        R"("sample":{"ageSeconds":600,"databaseBytes":90112,"pendingEvents":86,"receivedThrough":64,)"
        R"("retention":{"maximumDatabaseBytes":1073741824,"maximumEncodedBytes":536870912,"maximumEvents":100000},)"
        R"("sourceLatestSequence":150},"warnings":[]})");
    // A lane that cannot be dated loses its sample and still appears in the report.
    EXPECT_FALSE(report.lanes.at("noLatest").sample.has_value());
    EXPECT_FALSE(report.lanes.at("noUptime").sample.has_value());
    EXPECT_FALSE(report.lanes.at("later").sample.has_value());
    EXPECT_EQ(report.workerState, "collecting");
    EXPECT_EQ(report.retryDelaySeconds, 120);

    // 399 lies before the sample at 400. Infinity gives no finite age, and NaN makes ordinary
    // comparisons false, so a plain check for an earlier uptime would let it through.
    for (double uptime : {399.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_FALSE(JournalCollectionReport::make(snapshot, 3, 9, uptime).lanes.at("dated").sample.has_value())
            << uptime;
    }
    // A huge but finite uptime keeps the sample and has its age cut to the longest value.
    EXPECT_EQ(JournalCollectionReport::make(snapshot, 3, 9, 1e12).lanes.at("dated").sample->ageSeconds,
              JournalCollectionReport::longestSeconds);
}

}  // namespace
}  // namespace sorvanti
