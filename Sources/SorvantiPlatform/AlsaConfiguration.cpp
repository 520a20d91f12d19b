#include "SorvantiPlatform/AlsaConfiguration.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace sorvanti {

namespace {

struct Watch {
    std::mutex mutex;
    // Guarded by mutex: the fingerprint alsa-lib's configuration was last read after, and how
    // often it changed.
    std::optional<std::string> seen;
    std::uint64_t changes = 0;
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

// A directory in alsa.conf's list stands for the "*.conf" files in it, in name order.
void describeEntry(const std::string& path, std::string& out) {
    struct stat facts {};
    if (stat(path.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
        describe(path, out);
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
    out += path + " directory\n";
    for (const auto& name : names) describe(path + "/" + name, out);
}

// alsa-lib's own update looks only at the top-level files and would keep the tree: the files
// are read into its global tree all the same, with a record of the top-level files of our own
// (alsa-lib's still matches them). Freeing the global configuration instead would also unload
// the plugin libraries no open PCM uses, and unloading a library at run time is a risk of its
// own. Files that do not read leave no tree: every open then fails (-ENODEV) until they change.
void reread() {
    snd_config_update_t* record = nullptr;
    snd_config_update_r(&snd_config, &record, nullptr);
    if (record != nullptr) snd_config_update_free(record);
}

}  // namespace

std::string AlsaConfiguration::fingerprint() {
    std::vector<std::string> files;
    std::string top = environment("ALSA_CONFIG_PATH");
    if (top.empty()) {
        const std::string directory = environment("ALSA_CONFIG_DIR");
        top = (directory.empty() ? std::string("/usr/share/alsa") : directory) + "/alsa.conf";
    }
    for (std::size_t from = 0; from <= top.size();) {
        const std::size_t end = std::min(top.find(':', from), top.size());
        if (end > from) files.push_back(expanded(top.substr(from, end - from)));
        from = end + 1;
    }
    const std::string xdg = environment("XDG_CONFIG_HOME");
    for (const std::string& file :
         {std::string("/var/lib/alsa/conf.d"), std::string("/usr/etc/alsa/conf.d"), std::string("/etc/alsa/conf.d"),
          std::string("/etc/asound.conf"), std::string("/usr/etc/asound.conf"), expanded("~/.asoundrc"),
          (xdg.empty() ? expanded("~/.config") : expanded(xdg)) + "/alsa/asoundrc"}) {
        files.push_back(file);
    }
    std::string out;
    for (const auto& file : files) describeEntry(file, out);
    return out;
}

AlsaConfiguration::Use::Use() : lock_(watch().mutex) {
    Watch& state = watch();
    std::string now = fingerprint();
    if (!state.seen || *state.seen != now) {
        if (state.seen) ++state.changes;
        state.seen = std::move(now);
        reread();
    }
    generation_ = state.changes;
}

}  // namespace sorvanti
