#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fixtures/ProcessRun.h"

namespace sorvanti::testing {

// A fenced block of a manual in doc/, marked by the comment "<!-- KIND: NAME -->" on the line
// before its opening fence: the language its fence names ("sh") and its text, every line with its
// line feed. A block inside a list item is indented; its body comes without that indentation.
struct ManualBlock {
    std::string language;
    std::string body;
};

// The block marked `kind` and `name` in doc/`manual`; throws when there is none or it is not
// closed.
ManualBlock manualBlock(const std::string& manual, const std::string& kind, const std::string& name);

// The repository's program "scripts/<name>", which the manual puts on a device as "<name>"
// ("make-room", "backup", "health-check").
std::filesystem::path deviceProgram(const std::string& name);

// `path` as a Python string literal, for the wrappers tests put around a device program.
std::string pythonQuoted(const std::filesystem::path& path);

// Python lines for such a wrapper, after which the password database gives this user the home
// directory `home` (no entry at all for none); other users' entries stay as they are.
std::string pythonHomeOf(const std::optional<std::filesystem::path>& home);

// An owner as the device's programs name one: the user's name, or "uid N" for one without an entry.
std::string ownerName(unsigned uid);

// An account that stands for another one of the machine: a uid the password database does not
// know, unique to this process, so that the leases it would have in /tmp are this process's alone.
unsigned otherAccount();

// Hands `path` itself (a link, not what it names) over to `uid` and its group; only root can.
// Throws std::system_error.
void handOver(const std::filesystem::path& path, unsigned uid = otherAccount());

// Starts the Python loop `body` as the other account (otherAccount(), its group and no other),
// racing what a test runs in `place`: the script, written into `scratch`, drops to her uid first,
// and `body` then sees `her` (the uid), `place` and `arguments` (the strings given). It runs until
// it is killed; a body that makes the file "racing" in `place` once it races lets the test wait
// for that. Only root can start it.
std::unique_ptr<ProcessRun> startOtherAccountLoop(const std::filesystem::path& scratch,
                                                  const std::filesystem::path& place, const std::string& body,
                                                  const std::vector<std::string>& arguments = {});
// Replaces every `from` in the block's body with `to`: the manual's own paths and names with a
// test's. Throws when the body holds no `from`, so that a manual that changed is noticed.
ManualBlock& replaceInBlock(ManualBlock& block, const std::string& from, const std::string& to);

// The block as the user who runs the test would type it on a device whose directory, the
// manual's "/srv/sorvanti", is `device`, this user standing in for the device's user "sorvanti":
// `install -o sorvanti -g sorvanti` names this user, and `sudo -u sorvanti tar` becomes tar as it
// runs for anyone but root (the umask taken off the modes, the owner not taken from the
// archive), also when the test runs as root. What the block does not hold is left alone.
ManualBlock& asDeviceUser(ManualBlock& block, const std::filesystem::path& device);

// Cuts the archive at `path` short in the middle, off a block boundary, so that tar finds it ends
// inside a member, as an archive does that was copied or written only in part.
void cutArchiveShort(const std::filesystem::path& path);

// Cuts the tar archive at `path` just before its last member, so that it ends exactly where a
// member ends, without the blocks that end an archive: tar lists what is left without a word.
void cutArchiveAtAMembersEnd(const std::filesystem::path& path);

// Starts `script` (shell text, such as a block's body), written to the new file `file`, in
// `directory` under /bin/<shell>, as a reader of the manual would type it there; its standard
// output and error go to files beside `file`.
std::unique_ptr<ProcessRun> startShellScript(const std::string& script, const std::string& shell,
                                             const std::filesystem::path& directory,
                                             const std::filesystem::path& file, const ProcessOptions& options = {});

// Runs the block's body under the shell its language names, in `directory`, and waits for it; the
// script is written into `scratch`, which also takes the output.
ProcessOutput runManualBlock(const ManualBlock& block, const std::filesystem::path& directory,
                             const std::filesystem::path& scratch, const ProcessOptions& options = {});

}  // namespace sorvanti::testing
