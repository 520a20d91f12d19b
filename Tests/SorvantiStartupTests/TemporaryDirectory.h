#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace sorvanti::testing {

// A private (0700) directory under /tmp, resolved to its canonical path, removed with its
// content at destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = "/tmp/sorvanti-startup-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file with the given mode (umask bypassed) and returns its path.
    std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) const {
        std::string file = *this / name;
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
        ::chmod(file.c_str(), mode);
        return file;
    }

    // Names in the directory, hidden ones included.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            result.push_back(entry.path().filename().string());
        }
        return result;
    }

private:
    std::string path_;
};

// A start chain's files in `dir`: the private directories "root", "root/journal" and "vault", a
// configuration and a maintenance plan with one song lane in that vault. `identity` is the keys
// both documents share but for "root" (hotelID, deviceID, serverURL), as JSON members.
struct StartChainFiles {
    std::string config;
    std::string plan;
};
inline StartChainFiles writeStartChainFiles(const TemporaryDirectory& dir, const std::string& identity) {
    for (const char* directory : {"root", "root/journal", "vault"}) ::mkdir((dir / directory).c_str(), 0700);
    const std::string shared = identity + ",\"root\":\"" + (dir / "root") + "\"";
    return {dir.write("config.json", "{\"schemaVersion\":1," + shared + ",\"inbox\":\"" + (dir / "inbox") + "\"}"),
            dir.write("plan.json", "{\"schemaVersion\":1," + shared +
                                       ",\"lanes\":[{\"lane\":\"song\",\"streamID\":"
                                       "\"0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\",\"vault\":\"" +
                                       (dir / "vault") + "\"}]}")};
}

// The file's bytes ("" when it cannot be read). Read in one piece: the executables that sites
// copy and hash are large, and a character-wise read of them is slow in the sanitizer build.
inline std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace sorvanti::testing
