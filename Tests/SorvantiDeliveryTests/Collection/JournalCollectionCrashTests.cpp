// Collection passes killed with SIGKILL at random points while the journal grows. Whatever the
// kill left in the outbox, later passes must go on from it: no event may be lost, none may reach
// the server under two different sequences, and the server must end up holding exactly the
// journal. SORVANTI_CRASH_TRIALS sets the number of passes (default 32); SORVANTI_CRASH_SEED
// repeats a run.
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/CrashTrials.h"
#include "Fixtures/ProcessRun.h"
#include "SorvantiDeliveryTests/Collection/CollectionTestSupport.h"
#include "SorvantiSupport/Base64.h"

namespace sorvanti {
namespace {

struct PassRun {
    bool killed = false;
    std::string state;
    std::uint64_t calls = 0;
};

// One pass in its own process, killed just before its `killAt`-th file call (never for 0).
PassRun runPass(const testing::CollectionFixture& fixture, std::uint64_t killAt) {
    const testing::ProcessOutput output =
        testing::runProcess(fixture.scratch.path(), SORVANTI_HELPER_JOURNALCOLLECTIONPASSRUNNER,
                            {fixture.credentialPath.string(), fixture.journal.string(), fixture.outbox.string(), "song",
                             std::to_string(killAt)});
    PassRun run;
    run.killed = output.signal == SIGKILL;
    if (!run.killed) {
        EXPECT_EQ(output.exitStatus, 0) << output.err;
        std::istringstream(output.out) >> run.state >> run.calls;
    }
    return run;
}

// The journal's row for a sequence: every event was appended in order as numberedEvent(i).
JournalCopyRow journalRow(std::int64_t sequence) {
    const JournalEvent event = journaltest::numberedEvent(static_cast<std::uint64_t>(sequence));
    return {.sequence = sequence, .id = event.id.uppercaseString(), .bodyBase64 = base64::encode(event.encoded())};
}

// Everything the server was ever sent belongs at the sequence it was sent under.
void expectEverySentEventInPlace(const testing::FakeJournalBatchEndpoint& endpoint) {
    for (const testing::ReceivedBatch& batch : endpoint.received()) {
        ASSERT_TRUE(batch.packet.has_value());
        for (const JournalCopyRow& row : batch.packet->events) {
            ASSERT_EQ(row, journalRow(row.sequence)) << "sent under sequence " << row.sequence;
        }
    }
}

TEST(JournalCollectionCrash, killedPassesLoseNothingAndTheServerConverges) {
    testing::CrashTrials crash(32);
    const int trials = crash.trials;
    SCOPED_TRACE(crash.seedTrace());

    // A pass that is not killed tells how many file calls a pass with a batch makes.
    std::uint64_t calls = 0;
    {
        testing::CollectionFixture calibration;
        calibration.append(1, 10);
        const PassRun run = runPass(calibration, 0);
        ASSERT_EQ(run.state, "received");
        calls = run.calls;
        ASSERT_GT(calls, 10u);
    }

    testing::CollectionFixture fixture;
    std::uint64_t appended = 0;
    auto grow = [&](std::uint64_t count) {
        fixture.append(appended + 1, count);
        appended += count;
    };
    grow(40);
    int kills = 0;
    for (int trial = 0; trial < trials; ++trial) {
        if (trial % 3 == 0) grow(crash.pick(50));
        const std::uint64_t killAt = crash.pick(calls);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed before call " + std::to_string(killAt));
        const PassRun run = runPass(fixture, killAt);
        kills += run.killed ? 1 : 0;
        expectEverySentEventInPlace(fixture.endpoint);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(kills, trials / 3) << "most passes must die before they finish";

    // Unkilled passes drain what is left.
    int passes = 0;
    while (runPass(fixture, 0).state != "caughtUp") {
        ASSERT_LT(++passes, static_cast<int>(appended / 64 + 3)) << "the outbox does not drain";
    }
    expectEverySentEventInPlace(fixture.endpoint);
    const auto streams = fixture.endpoint.streams();
    ASSERT_EQ(streams.size(), 1u) << "one outbox, one stream";
    const testing::StoredJournalStream& stored = streams.begin()->second;
    ASSERT_EQ(stored.throughSequence, static_cast<std::int64_t>(appended));
    ASSERT_EQ(stored.events.size(), appended);
    for (std::size_t i = 0; i < stored.events.size(); ++i) {
        ASSERT_EQ(stored.events[i], journalRow(static_cast<std::int64_t>(i + 1)));
    }
    EXPECT_EQ(fixture.state().throughSequence, static_cast<std::int64_t>(appended));
    EXPECT_EQ(fixture.state().streamID, streams.begin()->first);
}

}  // namespace
}  // namespace sorvanti
