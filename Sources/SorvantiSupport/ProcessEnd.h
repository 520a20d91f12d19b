#pragma once

namespace sorvanti {

// Ends the process with `status` without running exit handlers or destructors of objects with
// static storage duration. For programs that may have abandoned workers (detached threads past
// their shutdown deadline): such a worker may still be using, or just be leaving, a library
// whose exit handler would free its state under it (OpenSSL's cleanup deletes the per-thread
// keys, so a worker that ends afterwards loses its per-thread state). Everything the program
// must keep has been written and synced before this call; standard I/O buffers are flushed.
// In a build with the leak sanitizer, runs its leak check first, as exit() would (a report
// ends the process with the sanitizer's status instead). Any thread; never returns.
[[noreturn]] void endProcess(int status) noexcept;

}  // namespace sorvanti
