#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace sorvanti::testing {

// A fresh private directory under $TMPDIR (or /tmp) made with mkdtemp, removed with everything
// in it on destruction. Safe for tests running in parallel processes.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& prefix = "sorvanti-test");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `content` to a new file with `mode` (exactly, whatever the umask).
void writeTestFile(const std::filesystem::path& path, const std::string& content, unsigned mode = 0600);
std::string readTestFile(const std::filesystem::path& path);

// Every entry below a directory by its path relative to it, with its mode (type included) and,
// for a regular file, the SHA-256 of its content: what the directory holds, to compare with what
// it held before or with a copy of it.
using DirectoryTree = std::map<std::string, std::pair<unsigned, std::string>>;
DirectoryTree directoryTree(const std::filesystem::path& directory);

}  // namespace sorvanti::testing
