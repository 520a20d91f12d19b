#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiPlayer/LatestHealthWriter.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

struct Health {
    int sequence = 0;
    JsonValue toJson() const { return JsonValue::object({{"phase", "running"}, {"sequence", sequence}}); }
};

// A write the test holds until it lets it go, recording what was written. The write function
// shares the state, so a write that outlives the test object stays safe.
class GatedWrite {
public:
    // Holding only the first write, or every one.
    explicit GatedWrite(bool firstOnly = false) { state_->firstOnly = firstOnly; }

    LatestHealthWriter<Health>::Write function() const {
        return [state = state_](const Health& record, const fs::path& path) {
            std::unique_lock lock(state->mutex);
            state->started.push_back(record.sequence);
            state->changed.notify_all();
            if (!state->firstOnly || state->started.size() == 1) state->changed.wait(lock, [&] { return state->open; });
            lock.unlock();
            fs::path staged = stagePrivate(record, path);
            lock.lock();
            ++state->returned;
            state->changed.notify_all();
            return staged;
        };
    }
    void waitUntilStarted(std::size_t count) const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->started.size() >= count; });
    }
    void open() const {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }
    std::vector<int> written() const {
        std::lock_guard lock(state_->mutex);
        return state_->started;
    }
    std::size_t returned() const {
        std::lock_guard lock(state_->mutex);
        return state_->returned;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> started;
        std::size_t returned = 0;
        bool firstOnly = false;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool becomesIdle(const LatestHealthWriter<Health>& writer) {
    return testing::eventually([&] { return writer.idle(); });
}

int sequenceIn(const fs::path& path) { return JsonObjectReader::parse(testing::readTestFile(path)).int64("sequence"); }

bool stagingLeft(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename() != "health.json") return true;
    }
    return false;
}

TEST(LatestHealthWriter, OnlyTheLatestWaitingRecordIsWrittenAfterASlowWrite) {
    testing::ScratchDirectory scratch("sorvanti-health");
    GatedWrite gate;
    LatestHealthWriter<Health> writer(scratch / "health.json", gate.function());
    EXPECT_TRUE(writer.idle());
    writer.submit({1});
    EXPECT_FALSE(writer.idle());
    gate.waitUntilStarted(1);
    writer.submit({2});
    writer.submit({3});
    EXPECT_FALSE(writer.idle());
    gate.open();
    ASSERT_TRUE(becomesIdle(writer));
    EXPECT_EQ(gate.written(), (std::vector<int>{1, 3}));

    // A submission after the pass went idle starts a new one.
    writer.submit({4});
    ASSERT_TRUE(becomesIdle(writer));
    EXPECT_EQ(gate.written(), (std::vector<int>{1, 3, 4}));
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(sequenceIn(scratch / "health.json"), 4);
}

TEST(LatestHealthWriter, FailedWriteIsRememberedAndLaterRecordsStillWritten) {
    testing::ScratchDirectory scratch("sorvanti-health");
    const fs::path directory = scratch / "runtime";
    LatestHealthWriter<Health> writer(directory / "health.json");
    writer.submit({1});  // the directory does not exist yet
    ASSERT_TRUE(becomesIdle(writer));
    EXPECT_TRUE(writer.failed());
    EXPECT_FALSE(fs::exists(directory / "health.json"));

    fs::create_directory(directory);
    writer.submit({2});
    ASSERT_TRUE(becomesIdle(writer));
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(sequenceIn(directory / "health.json"), 2);
    struct stat status {};
    ASSERT_EQ(::stat((directory / "health.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777U, 0600u);
}

// The owner may let the writer go while a write is held up: it neither waits nor loses the
// record being written.
TEST(LatestHealthWriter, ReleasingTheWriterNeverWaitsForAWrite) {
    testing::ScratchDirectory scratch("sorvanti-health");
    GatedWrite gate;
    {
        LatestHealthWriter<Health> writer(scratch / "health.json", gate.function());
        writer.submit({1});
        gate.waitUntilStarted(1);
        writer.submit({2});
    }
    gate.open();
    ASSERT_TRUE(testing::eventually([&] { return gate.written().size() == 2; }));
    EXPECT_EQ(gate.written(), (std::vector<int>{1, 2}));
}

// The last record goes in on the owner's thread while a write is held up (a starved machine): the
// held record, and one still waiting, never land after it, however late the held write ends.
TEST(LatestHealthWriter, TheFinishingRecordStaysLastWhateverAHeldWriteDoesLater) {
    testing::ScratchDirectory scratch("sorvanti-health");
    const fs::path path = scratch / "health.json";
    GatedWrite gate(true);
    LatestHealthWriter<Health> writer(path, gate.function());
    writer.submit({1});
    gate.waitUntilStarted(1);
    writer.submit({2});
    writer.finish({3});
    EXPECT_EQ(sequenceIn(path), 3);
    writer.submit({4});
    EXPECT_FALSE(writer.idle());
    gate.open();
    ASSERT_TRUE(becomesIdle(writer));
    ASSERT_TRUE(testing::eventually([&] { return gate.returned() == 2; }));
    EXPECT_EQ(sequenceIn(path), 3);
    EXPECT_FALSE(stagingLeft(scratch.path()));
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(gate.written(), (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace sorvanti
