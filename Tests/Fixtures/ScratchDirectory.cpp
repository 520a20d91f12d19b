/*
 * Gives tests a private temporary directory and the helpers to write, read and compare files in
 * it. Setting up, writing and listing throw on failure, so a test stops at the cause, while the
 * clean-up in the destructor ignores errors and removes what it can.
 */
#include "Fixtures/ScratchDirectory.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "SorvantiSupport/Sha256.h"

namespace sorvanti::testing {

ScratchDirectory::ScratchDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the file system root.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Permissions are added before the iterator's next step enters the directory, which it
        // could not read otherwise. Links are skipped because the change would reach their target,
        // possibly outside the scratch directory.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

void writeTestFile(const std::filesystem::path& path, const std::string& content, unsigned mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readTestFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keys are relative, so a tree and its copy elsewhere compare equal. lstat records a symbolic link
// as itself, with an empty hash, and the iterator does not descend into it.
DirectoryTree directoryTree(const std::filesystem::path& directory) {
    DirectoryTree entries;
    for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(directory)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) throw std::runtime_error("cannot lstat " + entry.path().string());
        entries[std::filesystem::relative(entry.path(), directory).string()] = {
            status.st_mode, S_ISREG(status.st_mode) ? sha256HexOfFile(entry.path().string()) : ""};
    }
    return entries;
}

}  // namespace sorvanti::testing
