#include "SorvantiPlatform/AlsaConfiguration.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace sorvanti {

namespace {

struct Watch {
    std::mutex mutex;
    // Guarded by mutex: the fingerprint alsa-lib's configuration was last read after, how often
    // it changed, and why that read failed.
    std::optional<std::string> seen;
    std::uint64_t changes = 0;
    std::optional<std::string> failure;
};

Watch& watch() {
    static Watch shared;
    return shared;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string home() {
    if (std::string given = environment("HOME"); !given.empty()) return given;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "";
}

// "~/" stands for the home directory, as alsa-lib reads it.
std::string expanded(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) return home() + path.substr(1);
    return path;
}

void describe(const std::string& path, std::string& out) {
    out += path;
    struct stat facts {};
    if (stat(path.c_str(), &facts) != 0) {
        out += " -\n";
        return;
    }
    for (const auto value : {static_cast<long long>(facts.st_dev), static_cast<long long>(facts.st_ino),
                             static_cast<long long>(facts.st_mode), static_cast<long long>(facts.st_size),
                             static_cast<long long>(facts.st_mtim.tv_sec), static_cast<long long>(facts.st_mtim.tv_nsec),
                             static_cast<long long>(facts.st_ctim.tv_sec), static_cast<long long>(facts.st_ctim.tv_nsec)}) {
        out += ' ' + std::to_string(value);
    }
    out += '\n';
}

struct WatchedFile {
    std::string path;
    bool directory = false;
};

// A directory in alsa.conf's list comes as itself, then stands for the "*.conf" files in it, in
// name order.
void addEntry(const std::string& path, std::vector<WatchedFile>& out) {
    struct stat facts {};
    if (stat(path.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
        out.push_back({path});
        return;
    }
    std::vector<std::string> names;
    if (DIR* directory = opendir(path.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) names.push_back(name);
        }
        closedir(directory);
    }
    std::sort(names.begin(), names.end());
    out.push_back({path, true});
    for (const auto& name : names) out.push_back({path + "/" + name});
}

// The files alsa-lib reads its configuration from (see fingerprint()), in its order.
std::vector<WatchedFile> watchedFiles() {
    std::vector<std::string> paths;
    std::string top = environment("ALSA_CONFIG_PATH");
    if (top.empty()) {
        const std::string directory = environment("ALSA_CONFIG_DIR");
        top = (directory.empty() ? std::string("/usr/share/alsa") : directory) + "/alsa.conf";
    }
    for (std::size_t from = 0; from <= top.size();) {
        const std::size_t end = std::min(top.find(':', from), top.size());
        if (end > from) paths.push_back(expanded(top.substr(from, end - from)));
        from = end + 1;
    }
    const std::string xdg = environment("XDG_CONFIG_HOME");
    for (const std::string& path :
         {std::string("/var/lib/alsa/conf.d"), std::string("/usr/etc/alsa/conf.d"), std::string("/etc/alsa/conf.d"),
          std::string("/etc/asound.conf"), std::string("/usr/etc/asound.conf"), expanded("~/.asoundrc"),
          (xdg.empty() ? expanded("~/.config") : expanded(xdg)) + "/alsa/asoundrc"}) {
        paths.push_back(path);
    }
    std::vector<WatchedFile> files;
    for (const auto& path : paths) addEntry(path, files);
    return files;
}

// The messages alsa-lib raises on this thread while it re-reads, or null: they name a file that
// does not read ("/home/u/.asoundrc may be old or corrupted: ...").
thread_local std::vector<std::string>* rereadMessages = nullptr;

void alsaLibMessage(const char*, int, const char*, int, const char* format, ...) {
    if (rereadMessages == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    rereadMessages->emplace_back(text);
}

// The first of the configuration's files that a message names as a word of its own, whatever
// alsa-lib's wording around it.
std::optional<std::string> namedFile(const std::vector<std::string>& messages) {
    const std::vector<WatchedFile> files = watchedFiles();
    for (const std::string& message : messages) {
        std::istringstream words(message);
        for (std::string word; words >> word;) {
            const std::size_t first = word.find_first_not_of("'\"`(<");
            const std::size_t last = word.find_last_not_of("'\"`)>:,;.");
            if (first == std::string::npos || last == std::string::npos || last < first) continue;
            const std::string path = word.substr(first, last + 1 - first);
            for (const auto& file : files) {
                if (!file.directory && file.path == path) return path;
            }
        }
    }
    return std::nullopt;
}

// alsa-lib's own update looks only at the top-level files and would keep the tree: the files
// are read into its global tree all the same, with a record of the top-level files of our own
// (alsa-lib's still matches them). Freeing the global configuration instead would also unload
// the plugin libraries no open PCM uses, and unloading a library at run time is a risk of its
// own. Files that do not read leave no tree: every open then fails (-EINVAL or -ENODEV) until
// they change. Returns why they did not read, as failure() says it.
std::optional<std::string> reread() {
    std::vector<std::string> messages;
    rereadMessages = &messages;
    snd_config_update_t* record = nullptr;
    const int error = snd_config_update_r(&snd_config, &record, nullptr);
    rereadMessages = nullptr;
    if (record != nullptr) snd_config_update_free(record);
    if (error >= 0) return std::nullopt;
    std::string text = "the ALSA configuration did not read";
    if (const auto file = namedFile(messages)) text += ": \"" + *file + "\"";
    return text + " (" + snd_strerror(error) + ")";
}

}  // namespace

std::string AlsaConfiguration::fingerprint() {
    std::string out;
    for (const auto& file : watchedFiles()) {
        if (file.directory) {
            out += file.path + " directory\n";
        } else {
            describe(file.path, out);
        }
    }
    return out;
}

void AlsaConfiguration::quietAlsaLib() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(alsaLibMessage); });
}

AlsaConfiguration::Use::Use() : lock_(watch().mutex) {
    quietAlsaLib();
    Watch& state = watch();
    std::string now = fingerprint();
    if (!state.seen || *state.seen != now) {
        if (state.seen) ++state.changes;
        state.seen = std::move(now);
        state.failure = reread();
    }
    generation_ = state.changes;
    failure_ = state.failure;
}

}  // namespace sorvanti
