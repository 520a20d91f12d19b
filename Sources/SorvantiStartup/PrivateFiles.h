#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "SorvantiStartup/J.h"

namespace sorvanti {

// The launcher's only ways to judge a path, read a document and publish one. Every file and
// directory must belong to the real user with no group or other permission bits; regular files
// have exactly one link. All functions are reentrant, hold no locks and close every descriptor
// they open before returning. Failures are Failure values.

// lstat of the path, required private and of the given type; "unsafe_path" otherwise.
struct stat privateStat(const std::string& path, bool directory);

// True when something (a dangling link included) is at the path; false when nothing is;
// "path_unavailable" when lstat fails otherwise.
bool exists(const std::string& path);

// Returns the path unchanged when it is absolute, at most 4096 bytes, without zero bytes
// ("unsafe_path"), resolvable ("path_unavailable") and equal to its resolved form
// ("noncanonical_path").
std::string canonical(const std::string& path);

// The whole content of a private regular file of 1..maximum bytes, read through a descriptor
// proven to be the examined file. "unsafe_path", "file_budget", "file_open", "file_changed".
std::string readFile(const std::string& path, std::size_t maximum);

// What atomicJSON names its temporary file: this prefix and six characters mkstemp chose.
inline constexpr std::string_view publicationTemporaryPrefix = ".startup-";

// Replaces (or creates) the target with value.text() through a ".startup-XXXXXX" temporary file
// in the target's private directory and a rename; with `durable` the file and the directory are
// synced. "unsafe_path", "state_unavailable", "state_create", "state_write", "state_publish",
// "directory_open", "directory_flush". No temporary file survives a failure; a failure before
// the rename leaves the old target untouched. A killed process can leave the temporary file:
// whoever holds the directory's lock removes it (removeLeftoverTemporaries).
void atomicJSON(const J& value, const std::string& target, bool durable);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha(std::string_view bytes);

// True for exactly 64 characters of 0-9 and a-f.
bool hashName(std::string_view text);

// Test seam: makes the named step of the next atomicJSON calls fail as if its system call had
// failed, until reset with `none`. Process-wide; tests only.
enum class PublicationFault { none, create, write, sync, rename, directoryOpen, directoryFlush };
void injectPublicationFault(PublicationFault fault);

}  // namespace sorvanti
