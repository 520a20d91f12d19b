#pragma once

#include <filesystem>
#include <string>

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

}  // namespace sorvanti::testing
