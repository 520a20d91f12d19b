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

// The file's bytes ("" when it cannot be read). Read in one piece: the executables that sites
// copy and hash are large, and a character-wise read of them is slow in the sanitizer build.
inline std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace sorvanti::testing
