/*
 * Tests a receiver that downloads an asset in ranges of at most 262144 bytes, appends them to a
 * destination file and checks the SHA-256 of the whole at the end. The length of the destination
 * is the record of progress: a partial file is continued from its end, a full one is verified
 * without a request, and a wrong digest empties it. The fake server's log shows which ranges were
 * asked for. The free-space probe is shared state that tests replace to steer what happens between
 * pieces.
 */
#include "SorvantiDelivery/Transport/Receiver.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "SorvantiDelivery/Transport/DeliveryFiles.h"
#include "SorvantiSupport/Clock.h"
#include "SorvantiSupport/Sha256.h"
#include "TransportTestSupport.h"

namespace sorvanti {
namespace {

using testing::ScratchDirectory;
using testing::ScriptedReply;
namespace fs = std::filesystem;

const std::string filePath = "/v1/device/releases/r1/assets/a1";

// Equal sizes give equal bytes, so expected content can be rebuilt without storing it. Index 1
// gives 7919 >> 3 = 989, of which the low byte, 221, is kept.
std::string content(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<char>((index * 7919) >> 3);
    return bytes;
}

std::vector<std::string> rangesAsked(const testing::FakeManagementServer& server) {
    std::vector<std::string> ranges;
    // A request without a Range header shows up as "none" and is not dropped, so it would break
    // the comparison.
    for (const auto& request : server.requests(filePath)) ranges.push_back(request.header("Range").value_or("none"));
    return ranges;
}

// The receiver is built from pinned and scratch, so both must be declared before it.
class FetchTests : public ::testing::Test {
protected:
    ScratchDirectory scratch;
    testing::PinnedServer pinned;
    Receiver receiver{pinned.credential(), scratch.path()};
    fs::path destination = scratch / "a1.part";

    // Probes set by the tests capture locals by reference and would dangle once the test body has
    // ended. TearDown runs even when an ASSERT has cut the test short.
    void TearDown() override { delivery::setFreeSpaceProbe(nullptr); }
};

TEST_F(FetchTests, piecesAreExactRanges) {
    // One byte more than a full piece. Range ends are inclusive, so 0-262143 is 262144 bytes and
    // the second request asks for a single byte.
    const std::string data = content(262145);
    const std::string hash = pinned.server->serveFile(filePath, data);
    receiver.fetch(filePath, destination, 262145, hash, false, true, false);
    EXPECT_EQ(testing::readTestFile(destination), data);
    EXPECT_EQ(rangesAsked(*pinned.server), (std::vector<std::string>{"bytes=0-262143", "bytes=262144-262144"}));
    auto log = pinned.server->requests(filePath);
    // Checked on the second request, to show that the header is not confined to the first.
    EXPECT_EQ(log[1].header("X-Sorvanti-Compact-Complete-Schema"), "1");
    EXPECT_EQ(delivery::info(destination).permissions(), 0600u);

    pinned.server->clearLog();
    // Exactly one piece: no empty second range may follow.
    const std::string one = content(262144);
    const std::string oneHash = pinned.server->serveFile(filePath, one);
    receiver.fetch(filePath, scratch / "one", 262144, oneHash, false, false, false);
    EXPECT_EQ(rangesAsked(*pinned.server), (std::vector<std::string>{"bytes=0-262143"}));
}

TEST_F(FetchTests, partialFileIsContinued) {
    const std::string data = content(600000);
    const std::string hash = pinned.server->serveFile(filePath, data);
    testing::writeTestFile(destination, data.substr(0, 300000));
    receiver.fetch(filePath, destination, 600000, hash, false, false, false);
    EXPECT_EQ(testing::readTestFile(destination), data);
    EXPECT_EQ(rangesAsked(*pinned.server),
              (std::vector<std::string>{"bytes=300000-562143", "bytes=562144-599999"}));
}

TEST_F(FetchTests, completeFileIsOnlyVerified) {
    const std::string data = content(1000);
    const std::string hash = pinned.server->serveFile(filePath, data);
    testing::writeTestFile(destination, data);
    receiver.fetch(filePath, destination, 1000, hash, false, false, false);
    EXPECT_TRUE(pinned.server->requests().empty());

    std::string corrupt = data;
    // One flipped bit leaves the length right, so just the digest can tell.
    corrupt[10] ^= 1;
    testing::writeTestFile(scratch / "corrupt", corrupt);
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, scratch / "corrupt", 1000, hash, false, false, false), integrity);
    // Emptying the file lets a later fetch start again; at full length it would be verified and
    // refused each time. This call does not download again by itself.
    EXPECT_EQ(fs::file_size(scratch / "corrupt"), 0u);
    EXPECT_TRUE(pinned.server->requests().empty());
}

TEST_F(FetchTests, wrongFinalDigestTruncatesToZero) {
    const std::string data = content(5000);
    std::string other = data;
    // The difference is in the last byte, while length and headers agree with the request, so the
    // piece checks pass and the final digest has to catch it.
    other[4999] ^= 1;
    // The server promises (ETag) the digest of `data` but sends `other`.
    auto shared = std::make_shared<const std::string>(other);
    const std::string promised = Sha256::hex(std::string_view(data));
    pinned.server->route("GET", filePath, [shared, promised](const testing::RecordedRequest& request) {
        return ScriptedReply::file(shared, promised, request.header("Range"));
    });
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, destination, 5000, promised, false, false, false), integrity);
    EXPECT_TRUE(fs::exists(destination));
    EXPECT_EQ(fs::file_size(destination), 0u);
}

TEST_F(FetchTests, wrongPieceHeadersWriteNothing) {
    const std::string data = content(1000);
    const std::string hash = Sha256::hex(std::string_view(data));
    auto shared = std::make_shared<const std::string>(data);
    struct Case {
        const char* name;
        std::function<void(ScriptedReply&)> change;
    };
    // The cases depend on the header order that ScriptedReply::file produces: ETag first,
    // Content-Range second and last.
    const Case cases[] = {
        {"ETag without quotes", [&](ScriptedReply& r) { r.headers[0].second = hash; }},
        {"ETag in upper case",
         [&](ScriptedReply& r) {
             std::string upper = hash;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r.headers[0].second = "\"" + upper + "\"";
         }},
        {"ETag missing", [](ScriptedReply& r) { r.headers.erase(r.headers.begin()); }},
        {"Content-Range of another total", [](ScriptedReply& r) { r.headers[1].second = "bytes 0-999/1001"; }},
        {"Content-Range missing", [](ScriptedReply& r) { r.headers.pop_back(); }},
        {"short piece",
         [](ScriptedReply& r) {
             // The body loses its last byte while Content-Range still speaks of the full piece.
             r.sourceLength -= 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures the loop variable by reference, so it is set anew in each round.
        pinned.server->route("GET", filePath, [&](const testing::RecordedRequest& request) {
            ScriptedReply reply = ScriptedReply::file(shared, hash, request.header("Range"));
            c.change(reply);
            return reply;
        });
        fs::remove(destination);
        EXPECT_SYNC_ERROR(receiver.fetch(filePath, destination, 1000, hash, false, false, false), integrity);
        // file_size throws for a missing path, so this also shows that the destination is created
        // before a piece is accepted.
        EXPECT_EQ(fs::file_size(destination), 0u);
    }
}

TEST_F(FetchTests, serverIgnoringTheRangeIsTransport) {
    const std::string data = content(1000);
    auto shared = std::make_shared<const std::string>(data);
    const std::string hash = Sha256::hex(std::string_view(data));
    pinned.server->route("GET", filePath, [&](const testing::RecordedRequest&) {
        // Answers as if no range had been asked for. The bytes and digest would be right, yet the
        // reply is refused, and as transport, not integrity.
        return ScriptedReply::file(shared, hash, std::nullopt);
    });
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, destination, 1000, hash, false, false, false), transport);
}

TEST_F(FetchTests, argumentsAndDestinationAreCheckedFirst) {
    const std::string hash = pinned.server->serveFile(filePath, content(1000));
    std::string upper = hash;
    // Two fixed capitals guarantee an upper-case letter even if the digest happens to begin with
    // digits. The length stays that of a valid digest.
    upper[0] = 'A';
    upper[1] = 'B';
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, destination, 0, hash, false, false, false), capacity);
    // One more than 2^31 bytes.
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, destination, 2147483649LL, hash, false, false, false), capacity);
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, destination, 1000, upper, false, false, false), capacity);
    EXPECT_FALSE(fs::exists(destination));

    testing::writeTestFile(destination, std::string(1001, 'x'));
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, destination, 1000, hash, false, false, false), integrity);
    // A file longer than the expected size is refused but kept, unlike one of the right size with
    // a wrong digest, which is emptied.
    EXPECT_EQ(fs::file_size(destination), 1001u);

    fs::create_symlink(destination, scratch / "link");
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, scratch / "link", 1000, hash, false, false, false), invalidInput);
    fs::create_directory(scratch / "directory");
    EXPECT_SYNC_ERROR(receiver.fetch(filePath, scratch / "directory", 1000, hash, false, false, false), integrity);
    // None of the refusals above, whether of arguments or of destinations, reached the server.
    EXPECT_TRUE(pinned.server->requests().empty());
}

TEST_F(FetchTests, freeSpaceIsCheckedBeforeEveryPiece) {
    const std::string data = content(262144 + 10);
    const std::string hash = pinned.server->serveFile(filePath, data);
    int asked = 0;
    delivery::setFreeSpaceProbe([&](const fs::path& path) -> std::optional<std::int64_t> {
        EXPECT_EQ(path, scratch.path());
        // Room for the first piece only.
        return ++asked == 1 ? delivery::spaceReserve + 262144 : delivery::spaceReserve + 9;
    });
    auto full = testing::syncErrorOf([&] { receiver.fetch(filePath, destination, 262154, hash, false, false, false); });
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->errorCase(), SyncError::Case::capacity);
    // Only a spent time budget is marked; a full disk is not.
    EXPECT_FALSE(full->isBudgetExhausted());
    // The first piece stays on disk, which is what the later fetch builds on.
    EXPECT_EQ(fs::file_size(destination), 262144u);
    EXPECT_EQ(rangesAsked(*pinned.server), (std::vector<std::string>{"bytes=0-262143"}));

    // The probe counts calls and would go on reporting too little space, so it is removed before
    // the download is resumed.
    delivery::setFreeSpaceProbe(nullptr);
    receiver.fetch(filePath, destination, 262154, hash, false, false, false);
    EXPECT_EQ(testing::readTestFile(destination), data);
}

TEST_F(FetchTests, aSpentBudgetStopsBetweenPiecesAndAFreshReceiverResumes) {
    const std::string data = content(262144 + 10);
    const std::string hash = pinned.server->serveFile(filePath, data);
    // This clock moves when advanced, so the budget can run out at a chosen point without waiting.
    ManualClock clock(100);
    Receiver budgeted(pinned.credential(), scratch.path(), clock);
    int asked = 0;
    // The budget runs out while the first piece is being stored.
    delivery::setFreeSpaceProbe([&](const fs::path&) -> std::optional<std::int64_t> {
        if (++asked == 2) clock.advance(Receiver::budgetSeconds);
        // Room is plentiful, so the capacity error below can come from the time budget alone.
        return delivery::spaceReserve + 1'000'000;
    });
    auto spent = testing::syncErrorOf([&] { budgeted.fetch(filePath, destination, 262154, hash, false, false, false); });
    ASSERT_TRUE(spent.has_value());
    EXPECT_EQ(spent->errorCase(), SyncError::Case::capacity);
    EXPECT_TRUE(spent->isBudgetExhausted());
    EXPECT_EQ(fs::file_size(destination), 262144u);

    // Shares the clock that has already been advanced, which shows that a new receiver gets a
    // budget of its own.
    Receiver next(pinned.credential(), scratch.path(), clock);
    next.fetch(filePath, destination, 262154, hash, false, false, false);
    EXPECT_EQ(testing::readTestFile(destination), data);
    // Two requests across both receivers: the first did not ask for the second piece, and the next
    // did not repeat the first.
    EXPECT_EQ(rangesAsked(*pinned.server), (std::vector<std::string>{"bytes=0-262143", "bytes=262144-262153"}));
}

}  // namespace
}  // namespace sorvanti
