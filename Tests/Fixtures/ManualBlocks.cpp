/*
 * Lets a test run the shell blocks of the manuals as they are printed. manualBlock lifts a block
 * out of its Markdown text, replaceInBlock and asDeviceUser fit it to the test's paths and user,
 * and runManualBlock writes it to a script and waits for its end. Around this stand helpers that
 * set up what such a script may meet: a changed home directory, files of another account, a
 * process racing it, and tar archives cut short. The editing functions change the block they are
 * given and return it, so calls can be chained.
 */
#include "Fixtures/ManualBlocks.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "Fixtures/ScratchDirectory.h"

namespace sorvanti::testing {

namespace fs = std::filesystem;

// canonical resolves the "..", and throws when no such program exists.
fs::path deviceProgram(const std::string& name) {
    return fs::canonical(fs::path(SORVANTI_TEST_SOURCE_DIR) / ".." / "scripts" / name);
}

// Appended, not "'" + path.string() + "'": GCC 12 at -O3 takes the prepend of a literal for an
// overlapping copy (-Werror=restrict).
std::string pythonQuoted(const fs::path& path) {
    std::string text = "'";
    text += path.string();
    text += '\'';
    return text;
}

// The generated lines keep the real getpwuid as _entry before putting _homed in its place; in the
// other order _homed would call itself without end. The wrapper must run them before the device
// program looks up its home.
std::string pythonHomeOf(const std::optional<fs::path>& home) {
    std::string lines =
        "import os as _os, pwd as _pwd\n"
        "_entry = _pwd.getpwuid\n"
        "def _homed(uid):\n"
        "    if uid != _os.getuid():\n"
        "        return _entry(uid)\n";
    if (home) {
        lines += "    fields = list(_entry(uid))\n"
                 "    fields[5] = ";
        // Field 5 of a passwd entry is the home directory. The entry is a read-only tuple, so the
        // lines copy it to a list and build a new one.
        lines += pythonQuoted(*home);
        lines += "\n"
                 "    return _pwd.struct_passwd(fields)\n";
    } else {
        // KeyError is what Python's own getpwuid raises for a uid without an entry.
        lines += "    raise KeyError(uid)\n";
    }
    lines += "_pwd.getpwuid = _homed\n";
    return lines;
}

// getpwuid returns storage that its next call may overwrite, so the name is copied out at once.
std::string ownerName(unsigned uid) {
    const struct passwd* entry = ::getpwuid(uid);
    if (entry != nullptr) return entry->pw_name;
    std::string name = "uid ";
    name += std::to_string(uid);
    return name;
}

// Process 1234 gets uid 3001234. The number stays the same for the life of the process, so files
// given away by handOver and the loop of startOtherAccountLoop belong to one account.
unsigned otherAccount() { return 3'000'000 + static_cast<unsigned>(::getpid()); }

void handOver(const fs::path& path, unsigned uid) {
    if (::lchown(path.c_str(), uid, uid) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

std::unique_ptr<ProcessRun> startOtherAccountLoop(const fs::path& scratch, const fs::path& place,
                                                  const std::string& body, const std::vector<std::string>& arguments) {
    const fs::path script = scratch / "other-account-loop.py";
    // The groups go before the uid: once setuid has given up root, the process may no longer
    // change them. `body` is appended at the top level of the script, so its first line must not
    // be indented.
    writeTestFile(script,
                  "import os, sys\n"
                  "her, place, arguments = int(sys.argv[1]), sys.argv[2], sys.argv[3:]\n"
                  "os.setgroups([]); os.setgid(her); os.setuid(her)\n" +
                      body);
    std::vector<std::string> line{script.string(), std::to_string(otherAccount()), place.string()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return std::make_unique<ProcessRun>(scratch, "/usr/bin/python3", line);
}

ManualBlock manualBlock(const std::string& manual, const std::string& kind, const std::string& name) {
    const std::string text = readTestFile(fs::path(SORVANTI_TEST_SOURCE_DIR) / ".." / "doc" / manual);
    const std::string marker = "<!-- " + kind + ": " + name + " -->\n";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error(manual + " has no block " + kind + ": " + name);
    // The indentation is whatever stands between the line's start and the marker. For a marker on
    // the very first line rfind gives npos, and adding 1 wraps it to 0, so that case needs no
    // branch.
    const std::string indent = text.substr(text.rfind('\n', at) + 1, at - text.rfind('\n', at) - 1);
    const std::string open = indent + "```";
    const std::size_t fence = at + marker.size();
    if (text.compare(fence, open.size(), open) != 0) {
        throw std::runtime_error("the block " + name + " does not follow its marker");
    }
    const std::size_t language = fence + open.size();
    const std::size_t firstLine = text.find('\n', language) + 1;
    // The search starts at the line feed that ends the opening fence, so an empty block finds its
    // closing fence there and gets an empty body. The closing fence must have the same indentation
    // and end in a line feed.
    const std::size_t close = text.find("\n" + open + "\n", firstLine - 1);
    if (close == std::string::npos) throw std::runtime_error("the block " + name + " is not closed");
    ManualBlock block{text.substr(language, firstLine - 1 - language), ""};
    for (std::size_t line = firstLine; line <= close;) {
        const std::size_t end = text.find('\n', line);
        const std::string content = text.substr(line, end + 1 - line);
        // A blank line inside an indented block often lacks the indentation and is taken as it
        // stands.
        block.body += content.starts_with(indent) ? content.substr(indent.size()) : content;
        line = end + 1;
    }
    return block;
}

ManualBlock& replaceInBlock(ManualBlock& block, const std::string& from, const std::string& to) {
    std::size_t at = block.body.find(from);
    if (at == std::string::npos) throw std::runtime_error("the block names no " + from);
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again without end.
    for (; at != std::string::npos; at = block.body.find(from, at + to.size())) block.body.replace(at, from.size(), to);
    return block;
}

ManualBlock& asDeviceUser(ManualBlock& block, const fs::path& device) {
    const std::vector<std::pair<std::string, std::string>> words = {
        {"/srv/sorvanti", device.string()},
        {" -o sorvanti -g sorvanti ", " -o " + std::to_string(::getuid()) + " -g " + std::to_string(::getgid()) + " "},
        {"sudo -u sorvanti tar ", "tar --no-same-owner --no-same-permissions "}};
    // A block need not hold all three phrases, and replaceInBlock throws on a missing one, so each
    // is looked for first.
    for (const auto& [from, to] : words) {
        if (block.body.find(from) != std::string::npos) replaceInBlock(block, from, to);
    }
    return block;
}

// Half the size is rounded down to a whole block and 100 bytes are added: 10240 bytes become 5120
// + 100 = 5220.
void cutArchiveShort(const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2 / 512 * 512 + 100); }

void cutArchiveAtAMembersEnd(const fs::path& path) {
    const std::string archive = readTestFile(path);
    // Each member is a 512-byte header, whose size field (12 octal digits at 124) gives the
    // data that follows it, padded to 512 bytes; two zero blocks end the archive.
    std::size_t last = 0;
    for (std::size_t at = 0; at + 512 <= archive.size() && archive[at] != '\0';) {
        last = at;
        const std::uint64_t size = std::stoull(archive.substr(at + 124, 12), nullptr, 8);
        // Data of 513 bytes fill two blocks, so the next header is 512 + 1024 = 1536 bytes further
        // on.
        at += 512 + (size + 511) / 512 * 512;
    }
    // The first member starts at 0, so 0 means an empty archive or a single member, and cutting
    // there would leave nothing.
    if (last == 0) throw std::runtime_error(path.string() + " holds fewer than two members");
    fs::resize_file(path, last);
}

// The paths are passed as $1 and $2, so they need no quoting; "sh" fills $0. `file` is opened
// after the cd, so it should be an absolute path. Through exec the chosen shell takes over the
// process, and a signal sent to it reaches the script's shell directly. When the cd fails the
// script does not run.
std::unique_ptr<ProcessRun> startShellScript(const std::string& script, const std::string& shell,
                                             const fs::path& directory, const fs::path& file,
                                             const ProcessOptions& options) {
    writeTestFile(file, script);
    return std::make_unique<ProcessRun>(
        file.parent_path(), "/bin/sh",
        std::vector<std::string>{"-c", "cd \"$1\" && exec /bin/" + shell + " \"$2\"", "sh", directory.string(),
                                 file.string()},
        options);
}

ProcessOutput runManualBlock(const ManualBlock& block, const fs::path& directory, const fs::path& scratch,
                             const ProcessOptions& options) {
    const fs::path script = scratch / "procedure.sh";
    // The script's name is fixed, so one from an earlier block in the same `scratch` is removed
    // first; two runs sharing a `scratch` must not overlap.
    fs::remove(script);
    return startShellScript(block.body, block.language, directory, script, options)->wait();
}

}  // namespace sorvanti::testing
