#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// alsa-lib's configuration (the PCM definitions) as this process sees it. alsa-lib reads its
// files once and afterwards looks again only at its top-level files, and only to the second: a
// definition added to or mended in ~/.asoundrc, /etc/asound.conf or a conf.d directory would
// stay unseen until the process restarts. Here the configuration is re-read whenever one of its
// files changed.
namespace sorvanti {

class AlsaConfiguration {
public:
    // Held around every alsa-lib call that reads the configuration (opening a PCM, as
    // AlsaPCMSetup::open does under one, or a control): a re-read replaces alsa-lib's
    // configuration tree, which no such call may use meanwhile. A PCM already open keeps what it
    // took from the tree and plays on. One per thread at a time (not reentrant); any thread.
    class Use {
    public:
        // Waits for other uses to end; then, when the files changed since the last look (or this
        // is the process's first), has alsa-lib read them anew.
        Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        // How many times the files were found changed in this process so far: a caller that
        // remembers it sees a change whichever use re-read them.
        std::uint64_t generation() const noexcept { return generation_; }

        // Why the files did not read when they were last read (a syntax error, say), as a reason
        // says it: "the ALSA configuration did not read: "/home/u/.asoundrc" (Invalid argument)",
        // naming the file alsa-lib named. Nothing opens then until they change.
        const std::optional<std::string>& failure() const noexcept { return failure_; }

    private:
        std::unique_lock<std::mutex> lock_;
        std::uint64_t generation_ = 0;
        std::optional<std::string> failure_;
    };

    // alsa-lib's messages go nowhere from then on: a program's standard error is its own, and
    // the failures reach their callers as error codes. Every Use does it first; any thread.
    static void quietAlsaLib();

    // The state of the files alsa-lib reads its configuration from, as text that differs
    // whenever one of them is added, removed, replaced or written to: the files ALSA_CONFIG_PATH
    // names (by default ALSA_CONFIG_DIR's or /usr/share/alsa's alsa.conf), and those Debian's
    // alsa.conf loads: every "*.conf" in /var/lib/alsa/conf.d, /usr/etc/alsa/conf.d and
    // /etc/alsa/conf.d, /etc/asound.conf, /usr/etc/asound.conf, ~/.asoundrc and
    // $XDG_CONFIG_HOME/alsa/asoundrc (~/.config by default). A file these include is not looked
    // at. Reads the environment and stats the files; any thread.
    static std::string fingerprint();
};

}  // namespace sorvanti
