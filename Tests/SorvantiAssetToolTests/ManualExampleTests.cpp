#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "AssetToolTestSupport.h"
#include "Fixtures/ProcessRun.h"
#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/UserLeaseTurn.h"
#include "SorvantiAudio/ReleaseStore/HotelReleaseStore.h"
#include "SorvantiSupport/Sha256.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;

// The shell blocks of the content guide's asset tool section, in order, as one script.
std::string manualExample() {
    const std::string guide =
        testing::readTestFile(fs::path(SORVANTI_TEST_SOURCE_DIR) / ".." / "doc" / "content.md");
    const std::size_t start = guide.find("\n## Preparing content with SorvantiAssetTool\n");
    EXPECT_NE(start, std::string::npos);
    const std::size_t end = guide.find("\n## ", start + 1);
    const std::string section = guide.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string script;
    const std::string open = "\n```sh\n";
    for (std::size_t at = section.find(open); at != std::string::npos; at = section.find(open, at)) {
        const std::size_t body = at + open.size();
        const std::size_t close = section.find("\n```\n", body);
        EXPECT_NE(close, std::string::npos);
        script += section.substr(body, close - body + 1);
        at = close;
    }
    return script;
}

// Runs the example exactly as written, under the shell its blocks name, in an empty directory
// with the tool and the player (built beside it) on PATH; opens the store it made as the player
// would, and reads what the player's journal says it played.
TEST(AssetToolManual, TheExampleBuildsAReleaseThePlayerPlays) {
    testing::ScratchDirectory scratch("asset-tool-manual");
    const fs::path work = scratch / "work";
    fs::create_directory(work);
    testing::writeTestFile(scratch / "example.sh", manualExample());

    testing::ProcessOptions options;
    const char* path = std::getenv("PATH");
    options.environment["PATH"] =
        fs::path(SORVANTI_PROGRAM).parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    // The player takes this user's player lease.
    const testing::UserLeaseTurn turn;
    const testing::ProcessOutput run =
        testing::runProcess(scratch.path(), "/bin/sh",
                            {"-c", "set -eu; cd \"$1\"; . \"$2\"", "sh", work.string(),
                             (scratch / "example.sh").string()},
                            options);
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");

    // The player played the first track from output frame 0.
    const std::string first = sha256HexOfFile((work / "lobby-1.wav").string());
    EXPECT_NE(run.out.find("\ntrackStarted|" + first + "|0\n"), std::string::npos) << run.out;

    const HotelReleaseStore store(work / "root" / "player", "hotel-tokyo", HotelReleaseLimits::standard());
    const std::optional<HotelReleaseSelection> selection = store.selection();
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->generation, 2);
    const PreparedHotelRelease current = store.load(selection->currentReleaseID);
    EXPECT_EQ(current.manifest().assets.size(), 2U);
    const LocalHotelProgramDefinition& program = current.manifest().program;
    EXPECT_EQ(program.schemaVersion, 2);
    ASSERT_EQ(program.playlists.size(), 1U);
    EXPECT_EQ(program.playlists[0].sourceHashes.size(), 2U);
    // The previous release, the one-track programme, is still there to roll back to.
    ASSERT_TRUE(selection->previousReleaseID.has_value());
    EXPECT_EQ(store.load(*selection->previousReleaseID).manifest().assets.size(), 1U);

    // What the three release runs printed: the initialisation, the append and its repetition.
    std::vector<ReleaseResult> printed;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("{\"assetCount\"")) printed.push_back(testing::releaseResultOf(line));
    }
    ASSERT_EQ(printed.size(), 3U) << run.out;
    EXPECT_EQ(printed[0].releaseID, *selection->previousReleaseID);
    EXPECT_EQ(printed[1].selection, *selection);
    EXPECT_FALSE(printed[1].reused);
    EXPECT_TRUE(printed[2].reused);
    printed[2].reused = false;
    EXPECT_EQ(printed[2], printed[1]);

    EXPECT_EQ(fs::file_size(work / "measure" / "stereo.f32le"), 2 * fs::file_size(work / "measure" / "mono.f32le"));
}

}  // namespace
}  // namespace sorvanti
