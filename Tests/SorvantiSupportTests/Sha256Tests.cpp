/*
 * Checks SHA-256 digests of memory, streamed pieces, file paths and open descriptors against known
 * values and against each other. The in-memory results are pinned first by published vectors, and
 * the file tests then use them as their reference. The fixture gives each file test its own
 * temporary directory. Failures are told apart by the case and errno carried in FileDigestError.
 */
#include "SorvantiSupport/Sha256.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sorvanti {
namespace {

TEST(Sha256Tests, knownVectors) {
    struct Case {
        std::string input;
        std::string hex;
    };
    // The third input is 56 bytes long: with the padding byte and the 8-byte length it needs 65,
    // so the padding spills into a second 64-byte block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sha256::hex(std::string_view(c.input)), c.hex) << c.input;
        // The same input goes through the streaming path, which must agree with the one-shot call.
        Sha256 sha;
        sha.update(std::string_view(c.input));
        EXPECT_EQ(sha.finishHex(), c.hex) << c.input;
    }
}

TEST(Sha256Tests, millionAsStreamedInOddChunks) {
    const std::string chunk(997, 'a');
    Sha256 sha;
    std::size_t left = 1000000;
    // Sizes 1 to 997 add up to 497503 bytes. The remaining 502497 are 504 full pieces and a last
    // one of 9, which is why the size is also limited by what is left.
    std::size_t step = 1;
    while (left > 0) {
        // Sizes 1, 2, 3, ... then 997: crosses every block boundary alignment.
        std::size_t size = std::min({step, left, chunk.size()});
        sha.update(chunk.data(), size);
        left -= size;
        ++step;
    }
    EXPECT_EQ(hexLower(sha.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Tests, hexIsLowerCaseAndByteOrdered) {
    // 0x00 and 0x0A check that leading zeros are kept, so that each byte gives two digits.
    const std::uint8_t bytes[] = {0x00, 0x0A, 0xF0, 0xFF, 0x9B};
    EXPECT_EQ(hexLower(bytes), "000af0ff9b");
    EXPECT_EQ(hexLower({}), "");
}

// finish() ends the object's use: more input or a second finish() throws instead of returning a
// wrong digest.
TEST(Sha256Tests, useAfterFinishIsRefused) {
    Sha256 sha;
    sha.update(std::string_view("x"));
    sha.finish();
    EXPECT_THROW(sha.update(std::string_view("y")), std::logic_error);
    EXPECT_THROW(sha.finish(), std::logic_error);
}

class Sha256FileTests : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a mutable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "sha256-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Replaces a file of the same name. The stream is a temporary, so it is flushed and closed
    // before the path is returned and the content can be read at once.
    std::string write(const std::string& name, const std::string& content) {
        std::string path = (directory_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path directory_;
};

TEST_F(Sha256FileTests, fileDigestEqualsOneShotDigest) {
    std::string large;
    // Three full chunks plus an odd tail, with bytes that differ per position.
    large.resize(3 * sha256FileChunkSize + 12345);
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The multiplier spreads the position over the bits, so a chunk read twice, skipped or
        // swapped would change the digest.
        large[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // Covers an empty file, one shorter than a chunk and one spanning several.
    for (const std::string& content : {std::string(), std::string("abc"), large}) {
        std::string path = write("file", content);
        EXPECT_EQ(sha256HexOfFile(path), Sha256::hex(std::string_view(content)))
            << content.size();
    }
}

TEST_F(Sha256FileTests, descriptorIsReadInChunksFromItsOffsetAndLeftOpen) {
    std::string content(2 * sha256FileChunkSize + 1, 'z');
    std::string path = write("file", "head" + content);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Skips the four bytes of "head". The digest must cover only what follows, so the function may
    // not rewind the descriptor.
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    std::vector<std::size_t> chunks;
    Sha256Digest digest = sha256OfDescriptor(fd, [&](std::size_t size) { chunks.push_back(size); });
    EXPECT_EQ(digest, Sha256::digest(std::string_view(content)));
    // The callback gets the size of each chunk, the last one being the single odd byte. Reaching
    // the end of the file is not reported as a chunk of size 0.
    EXPECT_EQ(chunks, (std::vector<std::size_t>{sha256FileChunkSize, sha256FileChunkSize, 1}));
    EXPECT_EQ(::close(fd), 0);  // still ours to close
}

TEST_F(Sha256FileTests, chunkCallbackErrorEndsTheDigest) {
    // One byte over a chunk gives exactly two callbacks, so the throw comes on the second.
    std::string path = write("file", std::string(sha256FileChunkSize + 1, 'q'));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int calls = 0;
    // The callback's exception must come through with its own type, not wrapped in a
    // FileDigestError, which lets a caller stop a digest at a limit of its own.
    EXPECT_THROW(sha256OfDescriptor(fd,
                                    [&](std::size_t) {
                                        if (++calls == 2) {
                                            throw std::out_of_range("limit");
                                        }
                                    }),
                 std::out_of_range);
    EXPECT_EQ(calls, 2);
    ::close(fd);
}

TEST_F(Sha256FileTests, refusalsCarryTheirCause) {
    std::string target = write("target", "abc");
    std::string link = (directory_ / "link").string();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string fifo = (directory_ / "fifo").string();
    // Opening a FIFO for reading normally blocks until a writer appears. No writer exists here, so
    // the refusal must come without waiting for one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        FileDigestError::Case errorCase;
        int errorNumber;
    };
    // The link is refused with ELOOP although its target is a regular file. The error number is 0
    // where the open succeeded and the file type was the reason.
    const Case cases[] = {
        {link, FileDigestError::Case::open, ELOOP},
        {(directory_ / "missing").string(), FileDigestError::Case::open, ENOENT},
        {fifo, FileDigestError::Case::notRegularFile, 0},
        {directory_.string(), FileDigestError::Case::notRegularFile, 0},
    };
    for (const Case& c : cases) {
        try {
            sha256HexOfFile(c.path);
            // Records the failure without leaving the test, so the remaining paths are still
            // tried.
            ADD_FAILURE() << c.path << " was digested";
        } catch (const FileDigestError& error) {
            EXPECT_EQ(error.errorCase(), c.errorCase) << c.path;
            EXPECT_EQ(error.errorNumber(), c.errorNumber) << c.path;
        }
    }
}

TEST_F(Sha256FileTests, readErrorCarriesErrno) {
    // A directory opens but cannot be read: EISDIR from read().
    int fd = ::open(directory_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    try {
        // The descriptor variant does not report notRegularFile for a directory, as the path
        // variant does; the failure shows up at the first read.
        sha256OfDescriptor(fd);
        ADD_FAILURE() << "a directory was digested";
    } catch (const FileDigestError& error) {
        EXPECT_EQ(error.errorCase(), FileDigestError::Case::read);
        EXPECT_EQ(error.errorNumber(), EISDIR);
        EXPECT_EQ(error.describe(), "read(" + std::to_string(EISDIR) + ")");
    }
    ::close(fd);
}

}  // namespace
}  // namespace sorvanti
