// The activation record's durable write: whole replacement, no temporaries left, the failure
// codes of each step, and the background job that publishes its outcome.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "../PlayerTestSupport.h"
#include "Fixtures/Eventually.h"
#include "Fixtures/SystemCallFaultInjector.h"
#include "SorvantiPlayer/ActivationJob.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using posix::SystemCall;
using testing::codeOf;

// Everything but the frame is fixed, so two calls with the same frame encode to the same bytes,
// and a differing frame tells which of several writes is on disk. The run's UUID is given in lower
// case on purpose: the encoding test looks for it in upper case.
CompactDeploymentActivation sampleActivation(std::int64_t frame = 96000) {
    CompactDeploymentRecord record;
    record.schemaVersion = 1;
    record.assignment.generation = 3;
    record.assignment.hotelID = "hotel/1";
    record.selection.releaseID = "release";
    return {.schemaVersion = 1,
            .record = record,
            .runID = *UUID::parse("6b1f0c4e-2a55-4d7b-9c1e-3f2a7b8c9d01"),
            .outputEpoch = *UUID::parse("0D5E6F70-8192-4A3B-8C4D-5E6F708192A3"),
            .observedThroughFrame = frame,
            .observedAtUTC = "2026-12-17T09:30:00Z",
            .outputMode = "muted",
            .acousticOutputConfirmed = false};
}

// Matches the temporaries by their name prefix alone, so the record itself, a test's link and the
// ".tmp" file used for restoring are not counted.
std::vector<std::string> leftovers(const fs::path& directory) {
    std::vector<std::string> names;
    for (const std::string& name : posix::listDirectory(directory)) {
        if (name.starts_with(".activation-")) names.push_back(name);
    }
    return names;
}

struct ActivationJobTest : ::testing::Test {
    testing::ScratchDirectory scratch{"activation"};
    // Resolved up front because the write refuses a directory reached through a link; the only
    // link a test meets is then one it makes itself. The members initialise in this order, each
    // from the one before.
    fs::path directory = fs::canonical(scratch.path());
    fs::path target = directory / "activation.json";
};

TEST_F(ActivationJobTest, replacesTheRecordWholeWithCanonicalBytesAndLeavesNoTemporary) {
    durableActivation(sampleActivation(96000), target);
    durableActivation(sampleActivation(96001), target);
    const std::string bytes = testing::readTestFile(target);
    EXPECT_EQ(bytes, encodedActivation(sampleActivation(96001)));
    // Two separate encodings of equal records must agree byte for byte, otherwise comparing file
    // contents with a fresh encoding would prove nothing.
    EXPECT_EQ(encodedActivation(sampleActivation()), encodedActivation(sampleActivation()));
    // Sorted keys, "/" unescaped, UUIDs in upper case, compact.
    EXPECT_TRUE(bytes.starts_with("{\"acousticOutputConfirmed\":false,\"observedAtUTC\":")) << bytes;
    EXPECT_NE(bytes.find("\"hotel/1\""), std::string::npos);
    EXPECT_NE(bytes.find("6B1F0C4E-2A55-4D7B-9C1E-3F2A7B8C9D01"), std::string::npos);
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(CompactDeploymentActivation::fromJson(JsonObjectReader::parse(bytes)), sampleActivation(96001));
    // Taken with lstat, so the mode is that of the entry itself and not of something it links to.
    EXPECT_EQ(posix::lstatPath(target)->permissions(), 0600U);
    EXPECT_EQ(posix::listDirectory(directory), std::vector<std::string>{"activation.json"});
}

TEST_F(ActivationJobTest, eachFailedStepHasItsCodeAndRemovesTheTemporary) {
    durableActivation(sampleActivation(1), target);
    const std::string previous = testing::readTestFile(target);
    // `skip` is how many calls of that kind succeed before one fails. The first open and fsync
    // belong to the temporary, the second ones to the directory after the rename. That is why
    // `replaced` is true only with a skip of 1: the new record is already in place when the error
    // is thrown.
    struct Case {
        SystemCall call;
        int skip;
        std::string code;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {SystemCall::open, 0, "activation_open", false},
        {SystemCall::write, 0, "activation_write", false},
        {SystemCall::fsync, 0, "activation_flush", false},
        {SystemCall::rename, 0, "activation_publish", false},
        {SystemCall::open, 1, "activation_directory", true},
        {SystemCall::fsync, 1, "activation_durability_uncertain", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.code);
        // Puts the frame 1 record back before each case. After "activation_directory" the target
        // holds frame 2, so without this the last case would find its expected bytes even if
        // nothing had been written.
        testing::writeTestFile(target.string() + ".tmp", previous);
        fs::rename(target.string() + ".tmp", target);
        {
            // The inner block limits the injector to the one write, keeping the fault away from
            // the reads below and the next case's restore.
            testing::SystemCallFaultInjector fault(item.call, EIO, item.skip);
            EXPECT_EQ(codeOf([&] { durableActivation(sampleActivation(2), target); }), item.code);
        }
        EXPECT_EQ(testing::readTestFile(target), item.replaced ? encodedActivation(sampleActivation(2)) : previous);
        EXPECT_TRUE(leftovers(directory).empty());
    }
}

TEST_F(ActivationJobTest, aLinkedDirectoryIsRefusedAfterTheRecordMovedIn) {
    const fs::path link = directory / "link";
    // The link points at the directory itself, so a record written through it appears at `target`,
    // where the checks below can read it.
    fs::create_directory_symlink(directory, link);
    EXPECT_EQ(codeOf([&] { durableActivation(sampleActivation(), link / "activation.json"); }), "activation_directory");
    EXPECT_EQ(testing::readTestFile(target), encodedActivation(sampleActivation()));
    EXPECT_TRUE(leftovers(directory).empty());
}

TEST_F(ActivationJobTest, theJobPublishesSuccessOrTheWriteError) {
    const auto written = ActivationJob::make(sampleActivation(), target);
    // The result stays empty until the background write ends, hence the polling; the assertion
    // stops the test before an empty result is dereferenced.
    ASSERT_TRUE(testing::eventually([&] { return written->result().has_value(); }));
    EXPECT_TRUE(written->result()->succeeded());
    EXPECT_EQ(testing::readTestFile(target), encodedActivation(sampleActivation()));

    // The temporary is created beside its target, so a missing directory already fails the first
    // step, the open.
    const auto failed = ActivationJob::make(sampleActivation(), directory / "missing" / "activation.json");
    ASSERT_TRUE(testing::eventually([&] { return failed->result().has_value(); }));
    EXPECT_EQ(codeOf([&] { std::rethrow_exception(failed->result()->error); }), "activation_open");
}

TEST_F(ActivationJobTest, aDroppedJobStillFinishesItsWrite) {
    // Drops the caller's handle at once, so the write has to finish without it. The target did not
    // exist before, which makes its appearance proof of the write.
    ActivationJob::make(sampleActivation(), target).reset();
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(target) && leftovers(directory).empty(); }));
}

TEST(HeardActivation, onlyTheOwnOutputPastItsStartUpFadeWithoutAttentionActivates) {
    const UUID epoch = *UUID::parse("0D5E6F70-8192-4A3B-8C4D-5E6F708192A3");
    const AudioEvidenceOutput output{.producerID = UUID::random(), .epoch = epoch, .generation = 2, .originFrame = 1000};
    // An empty UUID stands for the output's own epoch, so only a case about a foreign clock has to
    // name one.
    const auto heard = [&](std::int64_t frame, UUID clockEpoch = UUID()) {
        return HeardOutput{.record = sampleActivation().record,
                           .runID = sampleActivation().runID,
                           .output = output,
                           .clock = PlaybackClockObservation(1'797'500'000.75, 12.0, frame,
                                                             clockEpoch == UUID() ? epoch : clockEpoch),
                           .startupFadeFrames = 4800};
    };
    struct Case {
        std::string name;
        HeardOutput input;
        bool activates;
    };
    // The fade ends at origin 1000 + 4800 = 5800, and the clock must be strictly past it: 5801
    // activates, 5800 does not. The foreign clock's frame 900000 is far beyond that, leaving its
    // epoch as the only ground for refusal.
    std::vector<Case> cases = {
        {"one frame past the fade", heard(5801), true},
        {"exactly at the fade's end", heard(5800), false},
        {"an older output's clock", heard(900000, UUID::random()), false},
        {"no clock yet", heard(5801), false},
        {"no output", heard(5801), false},
        {"an attention", heard(5801), false},
        {"a wall time beyond the calendar", heard(5801), false},
    };
    // These edits go by position, so reordering the table means renumbering them. Each starts from
    // the input that activates and changes one thing, which ties the refusal to that change.
    cases[3].input.clock.reset();
    cases[4].input.output.reset();
    cases[5].input.attention = "chimeFailed";
    // 1e12 seconds lies tens of thousands of years after 1970; the answer is no activation, not an
    // exception.
    cases[6].input.clock = PlaybackClockObservation(1e12, 12.0, 5801, epoch);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(heardActivation(item.input).has_value(), item.activates);
    }
    const std::optional<CompactDeploymentActivation> activation = heardActivation(heard(5801));
    ASSERT_TRUE(activation.has_value());
    EXPECT_EQ(activation->observedThroughFrame, 5801);
    // The clock's wall time 1797500000.75 is cut to the whole second, not rounded up to 09:33:21.
    EXPECT_EQ(activation->observedAtUTC, "2026-12-17T09:33:20Z");
    EXPECT_EQ(activation->outputEpoch, epoch);
    EXPECT_EQ(activation->outputMode, "muted");
    EXPECT_FALSE(activation->acousticOutputConfirmed);
    EXPECT_NO_THROW(activation->validateObservation());
    HeardOutput audible = heard(5801);
    audible.outputPolicy = PlayerOutputPolicy::headphoneJack;
    EXPECT_EQ(heardActivation(audible)->outputMode, "audio");
    audible.outputPolicy = PlayerOutputPolicy::headphoneJackTrial;
    // Of the policies tried here only `headphoneJack` yields "audio"; the trial policy yields
    // "muted", as does having no policy set.
    EXPECT_EQ(heardActivation(audible)->outputMode, "muted");
}

}  // namespace
}  // namespace sorvanti
