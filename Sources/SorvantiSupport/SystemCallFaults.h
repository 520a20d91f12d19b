#pragma once

#include <functional>
#include <string_view>

namespace sorvanti::posix {

// The calls of the file layer that tests can make fail.
enum class SystemCall {
    open,
    read,
    write,
    fsync,
    rename,
    mkdir,
    unlink,
    lstat,
    fstat,
    statvfs,
    listDirectory,
    flock,
    // SQLite's own writes to a database or its rollback journal (path empty), and its removal
    // of a file (the rollback journal at commit), made through the SQLite layer.
    sqliteWrite,
    sqliteUnlink,
    link,
};

// A process-wide hook consulted by the file layer just before each of its calls. `path` is the
// path the call is about, or empty for calls on a descriptor. Returning a non-zero errno makes
// the call fail with that errno without being made; returning 0 lets it run. The hook may do
// its own file work (grow or swap a file) with raw system calls; calls of the file layer made
// from inside the hook are not reported to it again. Tests only: production code never sets it.
using SystemCallHook = std::function<int(SystemCall call, std::string_view path)>;

// Installs `hook` (an empty function removes it) and returns the one it replaces. Thread-safe;
// the hook is called on whatever thread makes the call, without any lock held.
SystemCallHook setSystemCallHook(SystemCallHook hook);

// The errno to fail `call` with, or 0. Used by the file layer.
int injectedFault(SystemCall call, std::string_view path = {});

}  // namespace sorvanti::posix
