#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SorvantiStartup/Database.h"

// The few ways the preparation modes change durable state in a vault or journal directory: a
// file is published under its final name exactly once, a database file is copied with its
// SHA-256 proven before and after, a file is hashed while it is read, a packet is compressed
// into a bounded gzip form, a directory is synced, and a vault is measured before anything is
// added to it. None takes a lock (the callers hold the lane's locks) and none ever leaves a
// partial file under a final name. Long loops end with "startup_stop_requested" once
// stopRequested is set and "preparation_time_budget" once preparationDeadline has passed, so
// these run on the main thread only. Every failure is a Failure.
namespace sorvanti {

// Largest file that is hashed or copied: 2^27 bytes.
inline constexpr std::int64_t streamedFileBudget = 134217728;
// A vault holds at most this many entries before an addition...
inline constexpr std::int64_t vaultEntryBudget = 16384;
// ...and at most this many bytes together with the addition.
inline constexpr std::int64_t vaultByteBudget = 1073741824;

// "startup_stop_requested" once a stop was requested.
void throwIfStopRequested();
// "preparation_time_budget" once preparationClock's uptime has reached preparationDeadline.
void throwIfPastDeadline();

// Opens the directory (no link followed) and fsyncs it: "directory_open", "directory_flush".
void flushFolder(const std::string& directory);

// Removes from `directory` the regular files named `prefix` and six letters and digits, the
// temporaries of a run that was killed while it wrote there, and nothing else; syncs the
// directory when something went. Only for a caller that holds the lock under which all those
// temporaries are made. "path_unavailable" (listing or removal fails), "directory_open",
// "directory_flush".
void removeLeftoverTemporaries(const std::string& directory, std::string_view prefix);

// True when `path` already holds exactly `bytes`; false when nothing is there. Fails with
// "immutable_conflict" when it holds other bytes of the same or a smaller length, and with the
// codes of readFile ("unsafe_path", "file_budget" for a longer file, ...) otherwise. Writes
// nothing.
bool publishedAlready(std::string_view bytes, const std::string& path);

// Publishes `bytes` under `path` exactly once: an existing file with the same bytes is success
// without any write (publishedAlready). Otherwise the bytes are written and synced in an unnamed
// file of the private parent directory that is then linked under `path`, so the file has one
// name at every moment and a killed process leaves nothing; only where the file system cannot
// make unnamed files, a ".prepare-XXXXXX" temporary name is linked and removed instead. The
// directory is synced last. "unsafe_path", "file_create", "file_write", "immutable_publish",
// "directory_open", "directory_flush".
void immutableData(std::string_view bytes, const std::string& path);

// Lower-case hexadecimal SHA-256 of a private regular file of 1..2^27 bytes, read once in
// 65536-byte pieces through a descriptor proven to be the examined file; every piece is also
// written to `into` when given. "unsafe_path", "database_budget", "file_open", "file_read",
// "file_changed" (size or identity changed while read), "backup_write",
// "player_changed_during_maintenance" (metadata changed by the end), and the stop and deadline
// codes.
std::string streamFile(const std::string& path, std::optional<int> into = std::nullopt);

// The verified copy "<directory>/<prefix><sha>.sqlite" of `source`, whose SHA-256 must be
// `sha`. An existing copy of that name is only verified ("backup_integrity" when it differs; it
// is left untouched). A new copy is written into an unnamed file (".backup-XXXXXX" only as the
// fallback, as for immutableData), checked while copying, synced, linked, the directory synced,
// and hashed again. "backup_create", "backup_integrity", "backup_publish" and the codes of
// streamFile and flushFolder. Returns the copy's path.
std::string backupFile(const std::string& source, const std::string& directory, const std::string& sha,
                       const std::string& prefix);

// One gzip member (level 1, 32 KiB window) of `bytes`, made in one deflate call into 131072
// bytes: "deflate_budget" when it does not fit, "deflate_init" when zlib cannot start.
std::string gzipPacket(std::string_view bytes);

// Checks the vault before `additional` bytes are added: at least 257 MiB free on its volume
// ("preparation_free_space"), at most 16384 entries now ("vault_file_budget"), each a private
// regular file with one link ("unsafe_path"; a subdirectory too), and their bytes plus
// `additional` at most 1 GiB ("vault_byte_budget"). "vault_list" when it cannot be listed.
void vaultBudget(const std::string& vault, std::int64_t additional,
                 const FreeSpaceProvider& freeSpace = systemFreeSpace);

}  // namespace sorvanti
