#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "SorvantiDelivery/Transport/SyncError.h"
#include "SorvantiSupport/Json.h"

// The delivery module's one way to turn a document into bytes, and its one reader of small
// private documents it stored itself. Both are synchronous, keep no state and may be called
// from any thread.
namespace sorvanti::delivery {

// Most bytes of a private document.
inline constexpr std::int64_t privateDocumentLimit = 16384;

// The bytes of every document the delivery code stores or sends: keys sorted by UTF-8 bytes at
// every depth, compact (no white space, no trailing line feed), "/" unescaped. Equal documents
// give equal bytes. Throws JsonError (nonFinite for NaN or an infinity, invalidUTF8); nothing is
// written anywhere.
std::vector<std::uint8_t> encoded(const JsonValue& document);

// Proves that `path` is a private file: lstat of the path itself (missing, unexaminable or a
// symbolic link: SyncError(invalidInput)), then a regular file owned by the real user with
// exactly one link and no group or other permission bit (else SyncError(`violation`)). The
// owner's own bits are not examined.
void requirePrivateFile(const std::filesystem::path& path, SyncError::Case violation);

// The bytes of a private document: requirePrivateFile, then read() with a maximum of 16384
// bytes (larger or unopenable: invalidInput; a size that changed while reading: integrity).
// The file is never changed.
std::vector<std::uint8_t> readPrivateDocument(const std::filesystem::path& path,
                                              SyncError::Case violation = SyncError::Case::invalidState);

// Reads a private document (readPrivateDocument, a violation being invalidState) and decodes it
// with `decode`, which takes a JsonObjectReader of the bytes (the document's own rules: required
// keys, unknown keys ignored). JsonError of parsing (an empty file included) and whatever
// `decode` throws pass through.
template <typename Decode>
auto deploymentRead(const std::filesystem::path& path, Decode&& decode)
    -> std::invoke_result_t<Decode&, const JsonObjectReader&> {
    const std::vector<std::uint8_t> bytes = readPrivateDocument(path);
    const JsonObjectReader document = JsonObjectReader::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return std::forward<Decode>(decode)(document);
}

}  // namespace sorvanti::delivery
