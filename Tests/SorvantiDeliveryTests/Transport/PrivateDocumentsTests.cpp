/*
 * Checks two operations on private documents: encoded, which turns a JsonValue into bytes with one
 * fixed form, and deploymentRead, which examines a file's type, mode, owner, link count and size
 * before handing the parsed object to the caller's decoder. The encoding tests compare against
 * literal text and expect JsonError for numbers JSON cannot hold. The read tests create files in a
 * scratch directory and pass decodeNamed as the decoder. Problems with the file itself surface as
 * SyncError, problems with its content as JsonError.
 */
#include "SorvantiDelivery/Transport/PrivateDocuments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Fixtures/ScratchDirectory.h"
#include "TransportTestSupport.h"

namespace sorvanti::delivery {
namespace {

using testing::ScratchDirectory;
using testing::writeTestFile;
namespace fs = std::filesystem;

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PrivateDocumentsTests, encodedIsCompactSortedAtEveryDepthWithPlainSlashes) {
    // Members go in unsorted, so insertion order cannot produce the golden text. Byte order puts
    // "Alpha" before "alpha", array elements keep their order, 2.0 is written as 2 and ä stays
    // unescaped.
    JsonValue document = JsonValue::object();
    document["serverURL"] = "https://sorvanti.example/v1/";
    document["generation"] = 7;
    document["ratio"] = 2.0;
    document["half"] = 0.5;
    document["anchor"] = nullptr;
    document["nested"] = {{"zeta", true}, {"Alpha", JsonValue::array({3, "ä/b", JsonValue::object()})},
                          {"alpha", {{"b", "line\nbreak"}, {"a", -1}}}};
    const std::string golden =
        R"({"anchor":null,"generation":7,"half":0.5,"nested":{"Alpha":[3,"ä/b",{}],"alpha":{"a":-1,)"
        R"("b":"line\nbreak"},"zeta":true},"ratio":2,"serverURL":"https://sorvanti.example/v1/"})";
    EXPECT_EQ(text(encoded(document)), golden);
    EXPECT_EQ(encoded(document), encoded(JsonValue(document)));
}

TEST(PrivateDocumentsTests, encodedRefusesNonFiniteNumbersAtAnyDepth) {
    for (double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // The non-finite number sits in an array two objects deep, so a check of the top-level
        // members alone would miss it.
        JsonValue document = {{"outer", {{"values", JsonValue::array({1, value})}}}};
        try {
            encoded(document);
            ADD_FAILURE() << "a non-finite member was encoded";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), JsonError::Case::nonFinite);
        }
    }
}

struct Named {
    std::string name;
};

// Reads just the name: the extra member "ignored" in the fixture's document does no harm, and a
// document without "name" fails inside the reader.
Named decodeNamed(const JsonObjectReader& object) { return Named{object.string("name")}; }

// A document {"name":"xxx…"} of exactly `size` bytes.
std::string namedDocumentOfSize(std::size_t size) {
    // The empty frame is 11 bytes, so size must be at least 11; a smaller one would wrap the
    // unsigned subtraction and ask for an enormous string.
    const std::string frame = R"({"name":""})";
    return R"({"name":")" + std::string(size - frame.size(), 'x') + R"("})";
}

class DeploymentReadTests : public ::testing::Test {
protected:
    ScratchDirectory scratch;
    const std::string valid = R"({"name":"record","ignored":[1,2]})";
};

TEST_F(DeploymentReadTests, acceptsOnlyAPrivateSingleLinkRegularFile) {
    struct Case {
        const char* label;
        std::function<fs::path(const fs::path&)> make;
        std::optional<SyncError::Case> refusal;  // none: reads "record"
    };
    const std::string document = valid;
    // Permission bits for group or others, a second hard link and a directory give invalidState. A
    // symbolic link gives invalidInput, the same as a missing file, even though its target is a
    // private document.
    const Case cases[] = {
        {"0600", [&](const fs::path& p) { writeTestFile(p, document, 0600); return p; }, std::nullopt},
        {"0400", [&](const fs::path& p) { writeTestFile(p, document, 0400); return p; }, std::nullopt},
        {"0640", [&](const fs::path& p) { writeTestFile(p, document, 0640); return p; }, SyncError::Case::invalidState},
        {"0604", [&](const fs::path& p) { writeTestFile(p, document, 0604); return p; }, SyncError::Case::invalidState},
        {"hard link",
         [&](const fs::path& p) {
             writeTestFile(p, document);
             // The path is copied before += is applied, so p still names the first file. The
             // second name raises the link count to two.
             fs::create_hard_link(p, fs::path(p) += ".second");
             return p;
         },
         SyncError::Case::invalidState},
        {"directory", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); return p; },
         SyncError::Case::invalidState},
        {"symbolic link to a private document",
         [&](const fs::path& p) {
             writeTestFile(fs::path(p) += ".target", document);
             fs::create_symlink(fs::path(p) += ".target", p);
             return p;
         },
         SyncError::Case::invalidInput},
        {"missing", [](const fs::path& p) { return p; }, SyncError::Case::invalidInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = c.make(scratch / (std::string(c.label) + ".json"));
        // symlink_status does not follow a link but is_regular_file does, so in the symbolic link
        // row the target's content is read. A directory or missing path leaves this empty, which
        // skips the comparison after the read.
        const std::string before = fs::exists(fs::symlink_status(path)) && fs::is_regular_file(path)
                                       ? testing::readTestFile(path)
                                       : std::string();
        if (c.refusal) {
            auto error = testing::syncErrorOf([&] { deploymentRead(path, decodeNamed); });
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->errorCase(), *c.refusal);
        } else {
            EXPECT_EQ(deploymentRead(path, decodeNamed).name, "record");
        }
        if (!before.empty()) {
            EXPECT_EQ(testing::readTestFile(path), before);
        }
    }
}

TEST_F(DeploymentReadTests, refusesAForeignOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    writeTestFile(scratch / "foreign.json", valid);
    // Numeric IDs need no matching account. Afterwards the file belongs to someone other than the
    // effective user, root.
    ASSERT_EQ(::chown((scratch / "foreign.json").c_str(), 12345, 12345), 0);
    EXPECT_SYNC_ERROR(deploymentRead(scratch / "foreign.json", decodeNamed), invalidState);
}

TEST_F(DeploymentReadTests, sizeIsCappedBeforeDecodingAndDecodingErrorsPassThrough) {
    writeTestFile(scratch / "largest.json", namedDocumentOfSize(16384));
    // 16384 bytes is the largest size accepted; without the 11-byte frame that leaves 16373
    // characters of name.
    EXPECT_EQ(deploymentRead(scratch / "largest.json", decodeNamed).name.size(), 16384u - 11u);

    // Staying false shows that one byte too many is refused before the decoder runs.
    bool decoded = false;
    writeTestFile(scratch / "oversize.json", namedDocumentOfSize(16385));
    EXPECT_SYNC_ERROR(deploymentRead(scratch / "oversize.json",
                                     [&](const JsonObjectReader& object) {
                                         decoded = true;
                                         return decodeNamed(object);
                                     }),
                      invalidInput);
    EXPECT_FALSE(decoded);

    struct Undecodable {
        const char* label;
        std::string content;
        JsonError::Case error;
    };
    const Undecodable undecodable[] = {
        {"empty", "", JsonError::Case::invalidSyntax},
        {"not an object", "[]", JsonError::Case::wrongType},
        {"missing key", R"({"other":1})", JsonError::Case::missingKey},
    };
    for (const Undecodable& u : undecodable) {
        SCOPED_TRACE(u.label);
        writeTestFile(scratch / u.label, u.content);
        // The JsonError must arrive unconverted: a SyncError would not match this catch and would
        // fail the test.
        try {
            deploymentRead(scratch / u.label, decodeNamed);
            ADD_FAILURE() << "decoded";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.errorCase(), u.error);
        }
    }
}

}  // namespace
}  // namespace sorvanti::delivery
