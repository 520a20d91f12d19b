#include "SorvantiPlayer/PlayerPrivateFiles.h"

#include <algorithm>

#include <cerrno>
#include <vector>

#include <unistd.h>

#include "SorvantiPlayer/PlayerFailure.h"
#include "SorvantiSupport/FileSystem.h"

namespace sorvanti {
namespace {

bool isPrivateTo(const posix::FileStatus& status, ::uid_t user) {
    return status.owner == user && (status.mode & 077) == 0;
}

// Creates `directory` and its missing parents; an entry another process made meanwhile is
// judged by the caller like any existing one.
void createDirectories(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = directory; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        std::error_code error;
        if (std::filesystem::exists(at, error)) break;
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            posix::createPrivateDirectory(*it);
        } catch (const posix::PosixError& error) {
            if (error.errorNumber() != EEXIST) throw;
        }
    }
}

}  // namespace

void privateDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) createDirectories(directory);
    std::optional<posix::FileStatus> status;
    try {
        status = posix::lstatPath(directory);
    } catch (const posix::PosixError&) {
        throw PlayerFailure("unsafe_directory");
    }
    if (!status || status->type != posix::FileType::directory || !isPrivateTo(*status, ::getuid())) {
        throw PlayerFailure("unsafe_directory");
    }
}

std::string readPrivateBytes(const std::filesystem::path& path) {
    posix::FileDescriptor file;
    try {
        file = posix::openPath(path, O_RDONLY | O_NONBLOCK);
    } catch (const posix::PosixError&) {
        throw PlayerFailure("unreadable_configuration");
    }
    posix::FileStatus status;
    try {
        status = posix::fstatDescriptor(file.get());
    } catch (const posix::PosixError&) {
        throw PlayerFailure("unsafe_configuration");
    }
    if (status.type != posix::FileType::regular || !isPrivateTo(status, ::getuid()) || status.size < 1 ||
        status.size > maximumPrivateDocumentBytes) {
        throw PlayerFailure("unsafe_configuration");
    }
    posix::BoundedRead read = posix::readBounded(file.get(), maximumPrivateDocumentBytes);
    if (read.exceeded) throw PlayerFailure("configuration_too_large");
    return std::string(read.bytes.begin(), read.bytes.end());
}

void savePrivate(const JsonValue& document, const std::filesystem::path& path) {
    publishPrivate(stagePrivate(document, path), path);
}

std::filesystem::path stagePrivate(const JsonValue& document, const std::filesystem::path& path) {
    const std::string text = writeJson(document, JsonStyle::pretty, JsonSlashes::raw);
    return posix::stageReplacement(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void publishPrivate(const std::filesystem::path& staged, const std::filesystem::path& path) {
    posix::publishReplacement(staged, path);
}

bool isInterruptedPrivateSave(std::string_view name, std::string_view document) {
    const auto digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!name.starts_with(document) || !name.substr(document.size()).starts_with(".tmp-")) return false;
    const std::string_view rest = name.substr(document.size() + 5);
    const std::size_t dash = rest.find('-');
    return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

}  // namespace sorvanti
