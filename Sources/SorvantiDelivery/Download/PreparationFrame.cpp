/*
 * Supplies the steps a preparation download is built from: reading the credential, locking and
 * binding the root, checking room and space, flushing the staged tree, publishing it and checking
 * a tree. The functions keep no state in memory; progress lives in the layout's directories, where
 * a release moves from its staging path to its published path by one rename. The strict flag
 * chooses between the basic and the tighter file rules. Order matters: syncStaged() belongs before
 * publish(), so that a published name never stands for directory entries a crash could still lose.
 */
#include "SorvantiDelivery/Download/PreparationFrame.h"

#include <algorithm>
#include <functional>

#include "SorvantiAudio/Packages/ReleasePackageFiles.h"
#include "SorvantiSupport/CheckedMath.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti::preparation {
namespace {

std::int64_t entriesOf(const fs::path& directory) {
    return static_cast<std::int64_t>(posix::listDirectory(directory).size());
}

}  // namespace

// The flag also decides the error. In the basic case mode 0600 passes, while 0640 leaves 040 after
// the mask and gives invalidInput; a strict refusal is reported as invalidState.
Credential readCredential(const fs::path& path, bool strict) {
    if (!strict) {
        // The basic rule: the real user's file without group or other bits.
        const posix::FileStatus status = delivery::info(path);
        if (status.owner != ::getuid() || (status.mode & 077) != 0) fail(SyncError::Case::invalidInput);
        return decodeCredential(delivery::read(path, credentialFileLimit));
    }
    return readCredentialFile(path, SyncError::Case::invalidState);
}

// The caller must hold on to the returned lock while it works in the root. In strict mode an
// absent lock becomes invalidState.
FileLock lockRoot(const Layout& layout, bool strict) {
    if (!strict) return delivery::lockExclusively(layout.lock());
    std::optional<FileLock> lock = delivery::privateLock(layout.lock(), true);
    if (!lock) fail(SyncError::Case::invalidState);
    return std::move(*lock);
}

void bindRoot(const Layout& layout, const Identity& identity, std::string_view identityFile, bool strict,
              std::span<const std::string_view> allowList) {
    // A record or identity write cut short by a crash must not lock the root for good.
    delivery::removeSaveTemporaries(layout.root);
    identity.bind(layout.root, {.file = identityFile, .ownEntries = {Layout::lockName}, .privateFile = strict});
    if (!strict) return;
    // Runs after the save temporaries are removed, so that a leftover of an interrupted write is
    // not taken for a foreign entry, and after bind(), so the identity file must be in the allow
    // list.
    for (const std::string& name : posix::listDirectory(layout.root)) {
        if (std::find(allowList.begin(), allowList.end(), name) == allowList.end()) fail(SyncError::Case::invalidState);
    }
}

// A release that already has a staging directory needs no new one, so the count of downloads is
// skipped for it and an interrupted download can go on. The count of prepared releases applies
// either way.
void requireStagingRoom(const Layout& layout, const std::string& releaseID) {
    if (!delivery::exists(layout.staging(releaseID)) && entriesOf(layout.downloads()) > entryLimit) {
        fail(SyncError::Case::capacity);
    }
    if (entriesOf(layout.prepared()) > entryLimit) fail(SyncError::Case::capacity);
}

void requireSpace(const fs::path& root, std::int64_t total) {
    // The checked sum is empty on overflow, which counts as over the limit. A sum of exactly
    // rootByteLimit passes.
    const std::optional<std::int64_t> sum = checked::add(delivery::usage(root), total);
    if (!sum || *sum > rootByteLimit) fail(SyncError::Case::capacity);
    delivery::space(root, total);
}

// Lists the directories above a relative path, shallowest first and without the last part:
// "assets/ab/x.mp3" gives "assets" and "assets/ab", and "manifest.json" gives none. Empty parts
// are dropped.
std::vector<std::string> parentsOf(std::string_view path) {
    std::vector<std::string_view> parts;
    for (std::string_view part : ReleasePackageFiles::parts(path)) {
        if (!part.empty()) parts.push_back(part);
    }
    std::vector<std::string> parents;
    std::string current;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        if (index > 0) current += '/';
        current += parts[index];
        parents.push_back(current);
    }
    return parents;
}

void createParents(const fs::path& tree, std::string_view path) {
    // Relies on the shallowest-first order of parentsOf(): a directory must exist before one
    // inside it can be made.
    for (const std::string& parent : parentsOf(path)) delivery::directory(tree / parent);
}

void syncStaged(const fs::path& tree, const std::vector<CompleteReleaseFile>& files) {
    // The empty name stands for the tree itself, which is therefore flushed even when no file lies
    // in a subdirectory.
    std::vector<std::string> directories{""};
    for (const CompleteReleaseFile& file : files) {
        for (std::string& parent : parentsOf(file.path)) {
            if (std::find(directories.begin(), directories.end(), parent) == directories.end()) {
                directories.push_back(std::move(parent));
            }
        }
    }
    // The tree has depth 0, "assets" 1 and "assets/ab" 2.
    const auto depth = [](const std::string& relative) {
        return relative.empty() ? 0 : std::count(relative.begin(), relative.end(), '/') + 1;
    };
    // Deepest first, so "assets/ab" is flushed before "assets" and the tree last: a directory's
    // own entries are on disk before the entry that leads to it.
    std::stable_sort(directories.begin(), directories.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    // Joining an empty name would add a trailing separator to the path, hence the separate case
    // for the tree.
    for (const std::string& relative : directories) delivery::flush(relative.empty() ? tree : tree / relative);
}

// One rename makes the whole release appear at once. Any system error from it becomes
// invalidState. Since the rename changes two directories, both are flushed, the one with the new
// name first.
void publish(const Layout& layout, const std::string& releaseID) {
    try {
        posix::renameExclusive(layout.staging(releaseID), layout.published(releaseID));
    } catch (const posix::PosixError&) {
        fail(SyncError::Case::invalidState);
    }
    delivery::flush(layout.prepared());
    delivery::flush(layout.downloads());
}

// Walks what is really on disk and refuses what the sets do not name. It looks for surplus
// entries, so a listed name that is absent raises no error here. Names are relative to the
// directory, with "/" between parts.
void checkTree(const fs::path& directory, const std::set<std::string>& directories,
               const std::set<std::string>& files) {
    const std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& path,
                                                                             const std::string& prefix) {
        std::vector<std::string> names;
        try {
            names = posix::listDirectory(path);
        } catch (const posix::PosixError&) {
            fail(SyncError::Case::invalidState);
        }
        for (const std::string& name : names) {
            const std::string relative = prefix + name;
            const fs::path entry = path / name;
            // Directories are tested first, so a name in both sets is treated as a directory. An
            // unlisted name is an integrity error, while an unreadable directory is invalidState.
            if (directories.contains(relative)) {
                delivery::directory(entry);
                walk(entry, relative + "/");
            } else if (!files.contains(relative)) {
                fail(SyncError::Case::integrity);
            } else {
                delivery::requirePrivateFile(entry, SyncError::Case::invalidState);
            }
        }
    };
    walk(directory, "");
}

void requirePrivateDirectory(const fs::path& path) {
    const posix::FileStatus status = delivery::info(path);
    // Mode 0700 passes; 0750 leaves 050 after the mask and is refused.
    if (status.type != posix::FileType::directory || status.owner != ::getuid() || (status.mode & 077) != 0) {
        fail(SyncError::Case::invalidState);
    }
}

// Makes a single request, with the reply limited to offerLimit, and only parses it. Errors of the
// request pass through, and the values still need the offer's validate().
JsonObjectReader requestOffer(Receiver& receiver, const std::string& path, const FetchFlags& flags,
                              const CancelToken& cancel) {
    Receiver::Request poll;
    poll.maximum = offerLimit;
    poll.compact = flags.compact;
    poll.compactComplete = flags.compactComplete;
    poll.compactDeployment = flags.compactDeployment;
    const Receiver::Reply reply = receiver.request(path, poll, cancel);
    return JsonObjectReader::parse(textOf(reply.body));
}

}  // namespace sorvanti::preparation
