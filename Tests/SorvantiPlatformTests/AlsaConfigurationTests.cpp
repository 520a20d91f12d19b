#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>

#include "Fixtures/ScopedEnvironmentVariable.h"
#include "Fixtures/ScratchDirectory.h"
#include "SorvantiPlatform/AlsaConfiguration.h"
#include "SorvantiPlatform/AlsaSystem.h"

namespace sorvanti {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironmentVariable;

// The files alsa-lib reads its configuration from, changed one after the other as a technician
// (or an editor) changes them: the fingerprint moves with every change alsa-lib would read, also
// one it would miss itself (a rewrite within the second), and with nothing else.
TEST(AlsaConfigurationTest, FingerprintChangesWithEveryFileAlsaLibReads) {
    testing::ScratchDirectory directory;
    const fs::path home = directory / "home";
    const fs::path xdg = directory / "xdg";
    fs::create_directories(home);
    fs::create_directories(xdg / "alsa");
    testing::writeTestFile(directory / "first.conf", "</usr/share/alsa/alsa.conf>\n");
    testing::writeTestFile(directory / "second.conf", "pcm.sorvanti_second { type null }\n");
    const ScopedEnvironmentVariable path("ALSA_CONFIG_PATH",
                                         (directory / "first.conf").string() + ":" + (directory / "second.conf").string());
    const ScopedEnvironmentVariable homeVariable("HOME", home.string());
    const ScopedEnvironmentVariable xdgVariable("XDG_CONFIG_HOME", xdg.string());
    const fs::path asoundrc = home / ".asoundrc";

    struct Row {
        const char* edit;
        std::function<void()> apply;
        bool changes;
    };
    const Row rows[] = {
        {"~/.asoundrc written", [&] { testing::writeTestFile(asoundrc, "pcm.sorvanti_a { type null }\n"); }, true},
        {"nothing", [] {}, false},
        {"~/.asoundrc rewritten in place with as many bytes within the same second",
         [&] {
             struct stat before {};
             ASSERT_EQ(stat(asoundrc.c_str(), &before), 0);
             testing::writeTestFile(asoundrc, "pcm.sorvanti_b { type null }\n");
             timespec times[2] = {before.st_atim, before.st_mtim};
             times[1].tv_nsec += times[1].tv_nsec < 999'999'999 ? 1 : -1;
             ASSERT_EQ(utimensat(AT_FDCWD, asoundrc.c_str(), times, 0), 0);
         },
         true},
        {"~/.asoundrc replaced by renaming another file over it",
         [&] {
             testing::writeTestFile(home / "next", testing::readTestFile(asoundrc));
             fs::rename(home / "next", asoundrc);
         },
         true},
        {"a file alsa-lib does not read beside it",
         [&] { testing::writeTestFile(home / ".asoundrc.orig", "pcm.sorvanti_c { type null }\n"); }, false},
        {"$XDG_CONFIG_HOME/alsa/asoundrc written",
         [&] { testing::writeTestFile(xdg / "alsa" / "asoundrc", "pcm.sorvanti_d { type null }\n"); }, true},
        {"the second file ALSA_CONFIG_PATH names rewritten",
         [&] { testing::writeTestFile(directory / "second.conf", "pcm.sorvanti_second { type file }\n"); }, true},
        {"~/.asoundrc made a directory of .conf files",
         [&] {
             fs::remove(asoundrc);
             fs::create_directory(asoundrc);
             testing::writeTestFile(asoundrc / "10-first.conf", "pcm.sorvanti_e { type null }\n");
         },
         true},
        {"an editor's swap file in that directory",
         [&] { testing::writeTestFile(asoundrc / ".10-first.conf.swp", "swap"); }, false},
        {"another .conf file in that directory",
         [&] { testing::writeTestFile(asoundrc / "20-second.conf", "pcm.sorvanti_f { type null }\n"); }, true},
        {"~/.asoundrc removed", [&] { fs::remove_all(asoundrc); }, true},
    };
    for (const Row& row : rows) {
        const std::string before = AlsaConfiguration::fingerprint();
        row.apply();
        EXPECT_EQ(AlsaConfiguration::fingerprint() != before, row.changes) << row.edit;
    }
}

// alsa-lib itself never sees a PCM defined in ~/.asoundrc after it first read its files: a probe
// after the definition opens it; a definition broken by a typo opens nothing, not even another
// PCM, and the probe names the file that did not read; mended it opens again; once removed it no
// longer opens.
TEST(AlsaConfigurationTest, APCMDefinedAfterAlsaLibReadItsFilesOpensAtTheNextProbe) {
    testing::ScratchDirectory directory;
    const ScopedEnvironmentVariable path("ALSA_CONFIG_PATH", std::nullopt);
    const ScopedEnvironmentVariable home("HOME", directory.path().string());
    const ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", (directory / "xdg").string());
    const auto machine = AlsaSystem::machine();
    const std::string name = "sorvanti_defined_later";
    // What opened, and how; the period and buffer a null PCM grants are not the point here.
    const auto probe = [&](const std::string& pcm) {
        AlsaPCMProbe result = machine->probe(pcm);
        result.granted.reset();
        return result;
    };

    EXPECT_EQ(probe(name), AlsaPCMProbe(-ENOENT, std::nullopt));
    const std::uint64_t before = machine->configurationGeneration();
    testing::writeTestFile(directory / ".asoundrc", "pcm." + name + " { type null }\n");
    EXPECT_EQ(probe(name), AlsaPCMProbe(0, AlsaPCMParameters{}));
    EXPECT_GT(machine->configurationGeneration(), before);
    fs::create_directories(directory / "xdg/alsa");
    for (const fs::path& file : {directory / ".asoundrc", directory / "xdg/alsa/asoundrc"}) {
        SCOPED_TRACE(file);
        testing::writeTestFile(file, "pcm." + name + " { type null\n");
        AlsaPCMProbe unread(-ENODEV, std::nullopt);
        unread.configurationFailure = "the ALSA configuration did not read: \"" + file.string() + "\" (Invalid argument)";
        EXPECT_EQ(probe(name), unread);
        EXPECT_EQ(probe("null"), unread);
        testing::writeTestFile(file, "pcm." + name + " { type null }\n");
        EXPECT_EQ(probe(name), AlsaPCMProbe(0, AlsaPCMParameters{}));
    }
    fs::remove(directory / "xdg/alsa/asoundrc");
    fs::remove(directory / ".asoundrc");
    EXPECT_EQ(probe(name), AlsaPCMProbe(-ENOENT, std::nullopt));
}

}  // namespace
}  // namespace sorvanti
