/*
 * Runs release file operations in a real scratch directory and compares each result, success or
 * error, with one expected text. A table row prepares the directory, runs one action and names the
 * text it must give; exceptions are turned into the same text form, so both kinds of result share
 * one comparison. Faults come in at the level of system calls: an injector makes a chosen call
 * fail, and a hook changes the files just before a chosen call, as another process might. Both are
 * scoped objects made inside the action, so they do not disturb the setup. Three further tests
 * check error values, hashes and identifiers without touching the disk.
 */
#include "SorvantiAudio/ReleaseStore/HotelReleaseFiles.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Fixtures/ScratchDirectory.h"
#include "Fixtures/SystemCallFaultInjector.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using posix::SystemCall;
using testing::ScopedSystemCallHook;
using testing::ScratchDirectory;
using testing::SystemCallFaultInjector;
using testing::readTestFile;
using testing::writeTestFile;

// A user id meant to differ from the one running the tests; giving files to it takes root, hence
// the rootOnly rows.
constexpr uid_t otherUser = 12345;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The result of an operation as one comparable text: "ok..." on success, the error's describe()
// for a HotelReleaseError, "posix(errno)" for a platform error that passed through.
std::string outcome(const std::function<std::string()>& action) {
    // The two specific types are caught before std::exception, since a handler for the base placed
    // first would also take errors derived from it and lose their codes.
    try {
        return action();
    } catch (const HotelReleaseError& error) {
        // describe() includes the payload, so a row can tell storage(5) from storage(13) and not
        // just the kind of error.
        return error.describe();
    } catch (const posix::PosixError& error) {
        return "posix(" + std::to_string(error.errorNumber()) + ")";
    } catch (const std::exception& error) {
        // The "other(" prefix keeps foreign exceptions apart from the store's own errors; the row
        // with the failing progress callback relies on it.
        return std::string("other(") + error.what() + ")";
    }
}

// Reads at most `maximum` bytes and puts "ok:" in front, so an empty file gives "ok:" and cannot
// be mistaken for a missing result.
std::string readText(const fs::path& path, std::int64_t maximum) {
    auto bytes = HotelReleaseFiles::read(path, maximum);
    return "ok:" + std::string(bytes.begin(), bytes.end());
}

// Adds `count` plus signs through a descriptor of its own, as a second writer would. It returns
// void because the ASSERT macros leave the function with a plain return.
void appendRaw(const fs::path& path, std::size_t count) {
    // Without O_CREAT the file must already exist, so a mistyped path fails here instead of making
    // a new file.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(descriptor, 0);
    std::string extra(count, '+');
    ASSERT_EQ(::write(descriptor, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
    ::close(descriptor);
}

// Runs `change` once, on the first call of kind `call`, just before the call itself is made:
// the moment between the check and the use.
posix::SystemCallHook onceBefore(SystemCall call, std::function<void()> change) {
    // The flag lives behind a shared pointer because std::function may copy the lambda: the copies
    // then share one flag and the change still happens once.
    auto done = std::make_shared<bool>(false);
    return [call, change = std::move(change), done](SystemCall seen, std::string_view) {
        if (seen == call && !*done) {
            *done = true;
            // The flag is already set at this point, so a call of the same kind made by `change`
            // itself would not start the change again.
            change();
        }
        // Zero is returned for matching and other calls alike: the hook alters the scene but
        // supplies no error number of its own.
        return 0;
    };
}

// The length 6 is needed: built from the bare literal, the string would end at the NUL. The result
// holds "/fi", a NUL and "le", which a C call would read as just "/fi", a different file from the
// one the caller named.
std::string withNul(const fs::path& directory) { return directory.native() + std::string("/fi\0le", 6); }

// One scene of the table. The setup may be null when the standard "file" is enough; the action
// runs inside outcome(), so it may throw freely.
struct Row {
    const char* name;
    // Prepares the scene in a fresh private directory holding "file" ("hello", mode 0600).
    std::function<void(const fs::path& directory)> setup;
    // Gives the text to compare. An action that needs to look at the directory after a failure
    // wraps the failing step in its own outcome() and adds what it finds.
    std::function<std::string(const fs::path& directory)> action;
    std::string expected;
    // Set where the setup calls chown; such rows are passed over unless the tests run as root.
    bool rootOnly = false;
};

// Each row gets its own directory, so rows do not depend on their order. The numbers in brackets
// are errno values, and they show which layer reports a failure: storage(n) is the store's own
// error, posix(n) a platform error it let through.
TEST(HotelReleaseFilesTests, everyOperationKeepsTheFileRules) {
    const std::vector<Row> rows = {
        // Bounded reads and their limits.
        {"file of exactly the maximum", nullptr, [](auto d) { return readText(d / "file", 5); }, "ok:hello"},
        {"maximum + 1 is refused before the file is opened", nullptr,
         [](auto d) {
             // A failing open shows as a storage error, as the "open failure" row proves. Getting
             // limitExceeded instead means the size, 5 against a maximum of 4, was judged before
             // any open.
             SystemCallFaultInjector openFails(SystemCall::open, EIO, 0, -1);
             return readText(d / "file", 4);
         },
         "limitExceeded"},
        {"empty file with maximum 0", [](auto d) { writeTestFile(d / "file", ""); },
         [](auto d) { return readText(d / "file", 0); }, "ok:"},
        {"negative maximum", nullptr, [](auto d) { return readText(d / "file", -1); }, "limitExceeded"},
        {"file grows past the maximum while read", nullptr,
         [](auto d) {
             // The size check sees 5 bytes, within the limit of 7. Ten more arrive before the
             // first read, making 15, so the limit has to be applied again to what is really read.
             ScopedSystemCallHook grow(onceBefore(SystemCall::read, [d] { appendRaw(d / "file", 10); }));
             return readText(d / "file", 7);
         },
         "limitExceeded"},
        {"file grows within the maximum while read", nullptr,
         [](auto d) {
             // Six bytes are well within 100, yet the check saw 5. A length other than the one
             // checked means the content changed under the reader, so it is refused as corrupt and
             // not returned.
             ScopedSystemCallHook grow(onceBefore(SystemCall::read, [d] { appendRaw(d / "file", 1); }));
             return readText(d / "file", 100);
         },
         "corruptRelease"},
        {"file shrinks while read", nullptr,
         [](auto d) {
             // The opposite case: 5 bytes were announced and 2 remain. A short result must not be
             // returned as if it were the whole file.
             ScopedSystemCallHook shrink(
                 onceBefore(SystemCall::read, [d] { ASSERT_EQ(::truncate((d / "file").c_str(), 2), 0); }));
             return readText(d / "file", 100);
         },
         "corruptRelease"},
        {"read error passes through", nullptr,
         [](auto d) {
             // EIO is 5. A failed read keeps its platform type, unlike a failed open or lstat,
             // which the rows further down expect as storage errors.
             SystemCallFaultInjector readFails(SystemCall::read, EIO);
             return readText(d / "file", 100);
         },
         "posix(5)"},

        // Ownership rules.
        {"missing file", nullptr, [](auto d) { return readText(d / "missing", 100); }, "unsafePath"},
        {"symbolic link to a valid file",
         [](auto d) { ASSERT_EQ(::symlink("file", (d / "link").c_str()), 0); },
         [](auto d) { return readText(d / "link", 100); }, "unsafePath"},
        {"file with a second hard link",
         [](auto d) { ASSERT_EQ(::link((d / "file").c_str(), (d / "second").c_str()), 0); },
         [](auto d) { return readText(d / "file", 100); }, "unsafePath"},
        {"group-writable file (0620)", [](auto d) { writeTestFile(d / "file", "hello", 0620); },
         [](auto d) { return readText(d / "file", 100); }, "unsafePath"},
        {"other-writable file (0602)", [](auto d) { writeTestFile(d / "file", "hello", 0602); },
         [](auto d) { return readText(d / "file", 100); }, "unsafePath"},
        {"group-readable file is fine (0640)", [](auto d) { writeTestFile(d / "file", "hello", 0640); },
         [](auto d) { return readText(d / "file", 100); }, "ok:hello"},
        {"directory read as a file", nullptr, [](auto d) { return readText(d, 100); }, "unsafePath"},
        {"FIFO read as a file", [](auto d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0); },
         [](auto d) { return readText(d / "fifo", 100); }, "unsafePath"},
        {"file owned by another user",
         [](auto d) { ASSERT_EQ(::chown((d / "file").c_str(), otherUser, otherUser), 0); },
         [](auto d) { return readText(d / "file", 100); }, "unsafePath", true},
        {"directory owned by another user",
         [](auto d) {
             ::mkdir((d / "dir").c_str(), 0700);
             // Root can still list a 0700 directory of another user, so a refusal here comes from
             // the ownership check and not from the kernel's permission check.
             ASSERT_EQ(::chown((d / "dir").c_str(), otherUser, otherUser), 0);
         },
         [](auto d) { return outcome([&] { HotelReleaseFiles::names(d / "dir"); return std::string("ok"); }); },
         "unsafePath", true},
        {"group-writable directory", [](auto d) { ::mkdir((d / "dir").c_str(), 0700); ::chmod((d / "dir").c_str(), 0770); },
         [](auto d) { HotelReleaseFiles::names(d / "dir"); return std::string("ok"); }, "unsafePath"},
        {"other-writable directory", [](auto d) { ::mkdir((d / "dir").c_str(), 0700); ::chmod((d / "dir").c_str(), 0702); },
         [](auto d) { HotelReleaseFiles::directory(d / "dir"); return std::string("ok"); }, "unsafePath"},
        {"names lists hidden entries",
         [](auto d) { writeTestFile(d / ".hidden", ""); },
         [](auto d) {
             // The expected ".hidden,file," fixes three things at once: hidden entries are
             // included, "." and ".." are not, and the names come in this order.
             std::string listed = "ok:";
             for (const auto& name : HotelReleaseFiles::names(d)) listed += name + ",";
             return listed;
         },
         "ok:.hidden,file,"},

        // Paths with a NUL byte.
        {"NUL in the path of info", nullptr,
         [](auto d) { HotelReleaseFiles::info(withNul(d)); return std::string("ok"); }, "unsafePath"},
        {"NUL in the path of read", nullptr, [](auto d) { return readText(withNul(d), 100); }, "unsafePath"},
        {"NUL in the path of names", nullptr,
         [](auto d) { HotelReleaseFiles::names(withNul(d)); return std::string("ok"); }, "unsafePath"},
        {"NUL in the path of write", nullptr,
         [](auto d) { HotelReleaseFiles::write(bytesOf("x"), withNul(d)); return std::string("ok"); }, "unsafePath"},
        {"NUL in the path of rename", nullptr,
         [](auto d) { HotelReleaseFiles::rename(d / "file", withNul(d), true); return std::string("ok"); },
         "unsafePath"},

        // Something else put in place between the check and the open.
        {"FIFO swapped in after the check", nullptr,
         [](auto d) {
             // The check passes on a regular file and the open then meets a FIFO. A plain blocking
             // open for reading would wait for a writer and hang the test, so the row also shows
             // that the open does not wait.
             ScopedSystemCallHook swap(onceBefore(SystemCall::open, [d] {
                 ::unlink((d / "file").c_str());
                 // The name must be freed first, since mkfifo refuses an existing one.
                 ASSERT_EQ(::mkfifo((d / "file").c_str(), 0600), 0);
             }));
             return readText(d / "file", 100);
         },
         "unsafePath"},
        {"another private file swapped in after the check", [](auto d) { writeTestFile(d / "other", "HELLO"); },
         [](auto d) {
             // "HELLO" is as long as "hello", so a comparison of sizes would miss the swap; the
             // opened file has to be recognised as a different one from the file that was checked.
             ScopedSystemCallHook swap(onceBefore(SystemCall::open, [d] {
                 ASSERT_EQ(::rename((d / "other").c_str(), (d / "file").c_str()), 0);
             }));
             return readText(d / "file", 100);
         },
         "unsafePath"},
        {"second link made after the check", nullptr,
         [](auto d) {
             // Here the file stays the same one and so do its size and content. What changes is
             // the link count, from 1 to 2, so that rule must be applied again once the file is
             // open.
             ScopedSystemCallHook link(onceBefore(SystemCall::open, [d] {
                 ASSERT_EQ(::link((d / "file").c_str(), (d / "second").c_str()), 0);
             }));
             return readText(d / "file", 100);
         },
         "unsafePath"},
        {"copy source swapped after the check", [](auto d) { writeTestFile(d / "other", "HELLO"); },
         [](auto d) {
             // The copy takes the same precaution as the read. Both files have the expected 5
             // bytes, so the size argument cannot catch the swap.
             ScopedSystemCallHook swap(onceBefore(SystemCall::open, [d] {
                 ASSERT_EQ(::rename((d / "other").c_str(), (d / "file").c_str()), 0);
             }));
             // A null progress callback is allowed.
             HotelReleaseFiles::copy(d / "file", d / "copy", 5, nullptr);
             return std::string("ok");
         },
         "unsafePath"},

        // The errno carried by storage.
        {"open failure", nullptr,
         [](auto d) {
             // EACCES is 13; the number travels inside the storage error, so a caller can still
             // learn the cause.
             SystemCallFaultInjector openFails(SystemCall::open, EACCES);
             return readText(d / "file", 100);
         },
         "storage(13)"},
        {"lstat failure other than ENOENT", nullptr,
         [](auto d) {
             // Compare the "missing file" row: a path that does not exist is unsafePath, while any
             // other reason, here EIO, is reported as storage with its number.
             SystemCallFaultInjector lstatFails(SystemCall::lstat, EIO);
             return readText(d / "file", 100);
         },
         "storage(5)"},
        {"directory under a missing parent", nullptr,
         [](auto d) { HotelReleaseFiles::directory(d / "missing" / "dir"); return std::string("ok"); },
         "storage(2)"},
        {"directory on a regular file", nullptr,
         [](auto d) { HotelReleaseFiles::directory(d / "file"); return std::string("ok"); }, "unsafePath"},
        {"directory made private and accepted again", nullptr,
         [](auto d) {
             // The first call makes the directory and the second finds it there. An existing
             // directory is accepted as long as it keeps the ownership rules.
             HotelReleaseFiles::directory(d / "dir");
             HotelReleaseFiles::directory(d / "dir");
             // 448 is octal 0700: access for the owner and nobody else.
             return "ok:" + std::to_string(HotelReleaseFiles::info(d / "dir")->permissions());
         },
         "ok:448"},
        {"directory sync failure", nullptr,
         [](auto d) {
             // The directory exists and can be opened, so the sync itself is the step that fails.
             SystemCallFaultInjector syncFails(SystemCall::fsync, EIO);
             HotelReleaseFiles::flushDirectory(d);
             return std::string("ok");
         },
         "storage(5)"},
        {"directory sync of a missing directory", nullptr,
         [](auto d) { HotelReleaseFiles::flushDirectory(d / "missing"); return std::string("ok"); }, "storage(2)"},
        {"write onto an existing file keeps the old content", nullptr,
         [](auto d) {
             // The error is turned into text here, not by the table loop, so that the file's
             // content after the failure can be joined to it. 17 is EEXIST: write does not replace
             // a file, and "hello" must survive.
             return outcome([&] {
                        HotelReleaseFiles::write(bytesOf("new"), d / "file");
                        return std::string("ok");
                    }) +
                    ":" + readTestFile(d / "file");
         },
         "storage(17):hello"},
        {"write creates a private synced file", nullptr,
         [](auto d) {
             HotelReleaseFiles::write(bytesOf("new"), d / "written");
             // 384 is octal 0600, the private mode for files.
             return "ok:" + std::to_string(HotelReleaseFiles::info(d / "written")->permissions()) + ":" +
                    readTestFile(d / "written");
         },
         "ok:384:new"},

        // Renames.
        {"exclusive rename onto an existing entry", [](auto d) { writeTestFile(d / "target", "old"); },
         [](auto d) {
             // With `true` the rename must not replace anything. Both halves matter: the call
             // reports EEXIST (17) and the target still holds "old".
             return outcome([&] {
                        HotelReleaseFiles::rename(d / "file", d / "target", true);
                        return std::string("ok");
                    }) +
                    ":" + readTestFile(d / "target");
         },
         "storage(17):old"},
        {"plain rename replaces an existing entry", [](auto d) { writeTestFile(d / "target", "old"); },
         [](auto d) {
             // With `false` the same scene succeeds and "hello" takes the place of "old".
             HotelReleaseFiles::rename(d / "file", d / "target", false);
             return "ok:" + readTestFile(d / "target");
         },
         "ok:hello"},
        {"exclusive rename unsupported by the file system", nullptr,
         [](auto d) {
             // EINVAL (22) stands for a file system without exclusive rename. The operation must
             // report it and must not fall back to a plain rename, which could overwrite an entry
             // made in the meantime.
             SystemCallFaultInjector unsupported(SystemCall::rename, EINVAL);
             // info() gives an empty result for a missing entry, so it serves as the test of
             // whether the target appeared.
             return outcome([&] {
                        HotelReleaseFiles::rename(d / "file", d / "target", true);
                        return std::string("ok");
                    }) +
                    (HotelReleaseFiles::info(d / "target") ? ":moved" : ":kept");
         },
         "storage(22):kept"},

        // Copies.
        {"copy with a wrong expected size makes no destination", nullptr,
         [](auto d) {
             // The caller expects 4 bytes and the source has 5. The mismatch must leave no entry
             // called "copy" behind, or a retry would fail with EEXIST as in the next row.
             return outcome([&] {
                        HotelReleaseFiles::copy(d / "file", d / "copy", 4, nullptr);
                        return std::string("ok");
                    }) +
                    (HotelReleaseFiles::info(d / "copy") ? ":made" : ":none");
         },
         "corruptRelease:none"},
        {"copy onto an existing destination", [](auto d) { writeTestFile(d / "copy", "old"); },
         [](auto d) { HotelReleaseFiles::copy(d / "file", d / "copy", 5, nullptr); return std::string("ok"); },
         "storage(17)"},
        {"copy of an empty file calls no progress", [](auto d) { writeTestFile(d / "file", ""); },
         [](auto d) {
             int calls = 0;
             // With error 0 the injector makes nothing fail and just counts the calls it matches.
             SystemCallFaultInjector syncs(SystemCall::fsync, 0);
             HotelReleaseFiles::copy(d / "file", d / "copy", 0, [&] { ++calls; });
             // "ok:0:0:1" reads: no progress calls, size 0, one fsync. An empty copy still has to
             // be synced, although there was no data to report progress on.
             return "ok:" + std::to_string(calls) + ":" + std::to_string(HotelReleaseFiles::info(d / "copy")->size) +
                    ":" + std::to_string(syncs.matches());
         },
         "ok:0:0:1"},
        {"copy of a file that grows while copied", nullptr,
         [](auto d) {
             // The source goes from 5 to 8 bytes after the check, so it no longer agrees with the
             // expected size and the copy is refused.
             ScopedSystemCallHook grow(onceBefore(SystemCall::read, [d] { appendRaw(d / "file", 3); }));
             HotelReleaseFiles::copy(d / "file", d / "copy", 5, nullptr);
             return std::string("ok");
         },
         "corruptRelease"},
        {"copy progress error ends the copy", nullptr,
         [](auto d) {
             // An exception from the callback reaches the caller with its type and text unchanged,
             // which lets a caller stop a copy by throwing.
             HotelReleaseFiles::copy(d / "file", d / "copy", 5, [] { throw std::runtime_error("stop"); });
             return std::string("ok");
         },
         "other(stop)"},
        {"copy keeps the content", nullptr,
         [](auto d) {
             int calls = 0;
             HotelReleaseFiles::copy(d / "file", d / "copy", 5, [&] { ++calls; });
             // Five bytes give exactly one progress call. The copy has mode 0600 (384).
             return "ok:" + std::to_string(calls) + ":" + readTestFile(d / "copy") + ":" +
                    std::to_string(HotelReleaseFiles::info(d / "copy")->permissions());
         },
         "ok:1:hello:384"},

        // Free space.
        {"space with nothing needed", nullptr,
         [](auto d) { HotelReleaseFiles::space(d, 0, 0); return std::string("ok"); }, "ok"},
        {"space beyond any file system", nullptr,
         [](auto d) { HotelReleaseFiles::space(d, UINT64_MAX, 0); return std::string("ok"); }, "insufficientSpace"},
        {"space whose sum overflows", nullptr,
         [](auto d) { HotelReleaseFiles::space(d, UINT64_MAX, 1); return std::string("ok"); }, "insufficientSpace"},
        {"space query error passes through", nullptr,
         [](auto d) {
             // Nothing is needed here, yet the query is still made and its error passes through.
             // In the row before, UINT64_MAX + 1 would wrap to 0 if added unchecked and look like
             // this harmless request.
             SystemCallFaultInjector fails(SystemCall::statvfs, EIO);
             HotelReleaseFiles::space(d, 0, 0);
             return std::string("ok");
         },
         "posix(5)"},
    };

    const bool root = ::getuid() == 0;
    // The table is walked with a fresh directory per row; the trace names the row in a failure
    // message.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.rootOnly && !root) continue;  // chown to another user needs root
        ScratchDirectory scratch("hotel-release-files");
        const fs::path directory = scratch.path();
        // The mode is set explicitly so that it does not depend on the umask. A directory writable
        // by group or others would break the ownership rules before the row's own scene came into
        // play.
        ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
        writeTestFile(directory / "file", "hello");
        // An empty std::function is false, which is how a null setup is skipped.
        if (row.setup) row.setup(directory);
        EXPECT_EQ(outcome([&] { return row.action(directory); }), row.expected);
    }
}

// Checks the error as a value: the numbers of its cases, the payload each factory stores, and
// equality that looks at the payload as well as the case.
TEST(HotelReleaseFilesTests, errorsKeepTheirCaseOrderAndTypedPayloads) {
    // These three positions pin the order of the enum: a case inserted or moved ahead of one of
    // them would shift its number.
    EXPECT_EQ(static_cast<int>(HotelReleaseError::Case::storage), 0);
    EXPECT_EQ(static_cast<int>(HotelReleaseError::Case::unsafePath), 6);
    EXPECT_EQ(static_cast<int>(HotelReleaseError::Case::insufficientSpace), 16);
    EXPECT_EQ(HotelReleaseError(HotelReleaseError::Case::noPreviousRelease).caseName(), "noPreviousRelease");

    auto storage = HotelReleaseError::makeStorage(28);
    EXPECT_EQ(storage.describe(), "storage(28)");
    EXPECT_EQ(storage.errorNumber(), 28);
    EXPECT_TRUE(storage == HotelReleaseError::makeStorage(28));
    // Same case, different errno: the two must not be equal.
    EXPECT_FALSE(storage == HotelReleaseError::makeStorage(5));

    auto published = HotelReleaseError::makePublicationUncertain(std::string(64, 'a'));
    EXPECT_EQ(published.releaseID(), std::string(64, 'a'));
    EXPECT_EQ(published.describe(), "publicationUncertain(" + std::string(64, 'a') + ")");

    // The 64-letter strings have the length of a SHA-256 in hexadecimal, and the two ids differ so
    // that swapping them would show.
    HotelReleaseSelection selection{1, "hotel", 3, std::string(64, 'b'), std::string(64, 'c')};
    auto activation = HotelReleaseError::makeActivationUncertain(selection);
    ASSERT_TRUE(activation.selection());
    EXPECT_EQ(*activation.selection(), selection);
    EXPECT_TRUE(activation == HotelReleaseError::makeActivationUncertain(selection));
    // Every field takes part in equality, including the absence of a previous release.
    const std::vector<std::function<void(HotelReleaseSelection&)>> changes = {
        [](auto& s) { s.schemaVersion = 2; },
        [](auto& s) { s.hotelID = "hotel\", generation: 3"; },
        [](auto& s) { s.generation = 4; },
        [](auto& s) { s.currentReleaseID = std::string(64, 'd'); },
        [](auto& s) { s.previousReleaseID.reset(); },
        [](auto& s) { s.previousReleaseID = ""; },
    };
    // Each change starts from a fresh copy, so exactly one field differs. The odd hotel id
    // contains a quote and field-like text, which could mislead a comparison made on a joined
    // description. The last two changes replace the previous release with none and with an empty
    // text.
    for (const auto& change : changes) {
        HotelReleaseSelection changed = selection;
        change(changed);
        EXPECT_FALSE(activation == HotelReleaseError::makeActivationUncertain(changed)) << changed.hotelID;
    }
}

// Pins the hash to the well-known SHA-256 values of "abc" and of empty input, then varies a real
// hash to find the edges of what validHash() accepts.
TEST(HotelReleaseFilesTests, hashesAreLowerCaseSha256AndOnlyThoseAreValid) {
    EXPECT_EQ(HotelReleaseFiles::hash(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty span has no bytes to point at, and must still give the hash of empty input and not
    // an error.
    EXPECT_EQ(HotelReleaseFiles::hash(std::span<const std::uint8_t>()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string valid = HotelReleaseFiles::hash(std::string_view("abc"));
    EXPECT_TRUE(HotelReleaseFiles::validHash(valid));
    std::string upper = valid;
    // The hash begins with "b", so this alters the case alone.
    upper[0] = 'B';
    EXPECT_FALSE(HotelReleaseFiles::validHash(upper));
    // 63 and 65 characters sit on either side of the required 64.
    EXPECT_FALSE(HotelReleaseFiles::validHash(valid.substr(0, 63)));
    EXPECT_FALSE(HotelReleaseFiles::validHash(valid + "0"));
    std::string other = valid;
    // "g" is the first letter past the hexadecimal digits; placed in the middle, it shows that
    // more than the ends are examined.
    other[10] = 'g';
    EXPECT_FALSE(HotelReleaseFiles::validHash(other));
    EXPECT_FALSE(HotelReleaseFiles::validHash(""));
}

// An identifier must hold something other than white space, be valid UTF-8 without control
// characters and take at most 128 bytes.
TEST(HotelReleaseFilesTests, identifiersAreNonBlankShortAndFreeOfControls) {
    struct Case {
        std::string text;
        bool valid;
    };
    std::string twoByte;
    // Each é takes two bytes in UTF-8, so 64 of them fill the 128 bytes exactly. One more "a"
    // makes 129 bytes and is refused although there are just 65 characters: the limit counts
    // bytes.
    for (int i = 0; i < 64; ++i) twoByte += "\u00e9";
    // Spaces around or inside a name are accepted; a name made of nothing but white space is not,
    // even with U+00A0 and U+3000. U+0085 is a control character outside ASCII, and the byte 0xFF
    // cannot occur in UTF-8. The NUL case passes its length so that the text does not end early.
    const Case cases[] = {
        {"hotel-berlin", true},
        {"  spaced  ", true},
        {"", false},
        {" \t\n ", false},
        {"\u00a0\u3000", false},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {twoByte, true},
        {twoByte + "a", false},
        {"tab\there", false},
        {"line\nbreak", false},
        {std::string("nul\0byte", 8), false},
        {"next\u0085line", false},
        {"delete\x7f", false},
        {"bad\xff", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HotelReleaseFiles::validID(c.text), c.valid) << "\"" << c.text << "\"";
    }
}

}  // namespace
}  // namespace sorvanti
