#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "SorvantiSupport/Json.h"

// The player's only ways to touch its own documents and directories. Every function is
// reentrant, keeps no state and closes what it opens before returning; any thread may call.
namespace sorvanti {

// Largest document the player reads.
inline constexpr std::int64_t maximumPrivateDocumentBytes = 32768;

// Makes sure `directory` is a private directory of the running user: creates it (with missing
// parents, mode 0700) when nothing is there, then requires the path itself (not followed) to
// be a directory owned by the running user without group or other permission bits; permissions
// of an existing directory are never changed. Throws PlayerFailure "unsafe_directory", or
// posix::PosixError when a creation fails.
void privateDirectory(const std::filesystem::path& directory);

// The bytes of one private document: opened without following a link in its last component and
// without blocking (a FIFO cannot hang the reader), then required to be a regular file of the
// running user without group or other permission bits, of 1 to 32768 bytes. Throws
// PlayerFailure "unreadable_configuration" (cannot be opened: missing, a symbolic link),
// "unsafe_configuration" (what the descriptor shows breaks a rule) or "configuration_too_large"
// (the file grew past 32768 bytes after it was examined). The codes name the configuration but
// serve every document.
std::string readPrivateBytes(const std::filesystem::path& path);

// readPrivateBytes, then the JSON object decoded by `Document::fromJson`. Decoding errors
// (JsonError and whatever fromJson throws) pass through unchanged.
template <typename Document>
    requires requires(const JsonObjectReader& object) {
        { Document::fromJson(object) } -> std::convertible_to<Document>;
    }
Document readPrivate(const std::filesystem::path& path) {
    return Document::fromJson(JsonObjectReader::parse(readPrivateBytes(path)));
}

// Writes the document pretty printed with sorted keys and "/" unescaped, replacing the file
// atomically: a private (0600) temporary file beside it is synced, renamed over it, and the
// directory is synced, so that after a power loss the path holds the old or the new complete
// document. Throws JsonError (a value that cannot be written) or posix::ReplaceError.
void savePrivate(const JsonValue& document, const std::filesystem::path& path);
// savePrivate in two steps, for a writer that may be overtaken between them: the document
// written and synced to its private temporary beside `path`, whose path is returned; then that
// temporary renamed over `path` (or removed when the rename fails) and the directory synced.
// Throw as savePrivate does.
std::filesystem::path stagePrivate(const JsonValue& document, const std::filesystem::path& path);
void publishPrivate(const std::filesystem::path& staged, const std::filesystem::path& path);

// True when `name` is the temporary an interrupted savePrivate of `document` left beside it:
// "<document>.tmp-<pid>-<counter>". A runtime root's check tolerates such a leftover, so that a
// kill during a document write cannot shut the runtime out of its root for good. Pure.
bool isInterruptedPrivateSave(std::string_view name, std::string_view document);

template <typename Document>
    requires requires(const Document& document) {
        { document.toJson() } -> std::convertible_to<JsonValue>;
    }
void savePrivate(const Document& document, const std::filesystem::path& path) {
    savePrivate(JsonValue(document.toJson()), path);
}

template <typename Document>
    requires requires(const Document& document) {
        { document.toJson() } -> std::convertible_to<JsonValue>;
    }
std::filesystem::path stagePrivate(const Document& document, const std::filesystem::path& path) {
    return stagePrivate(JsonValue(document.toJson()), path);
}

}  // namespace sorvanti
