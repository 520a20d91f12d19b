#include "SorvantiSupport/ProcessEnd.h"

#include <cstdio>

#include <unistd.h>

// Present only when a sanitizer runtime with leak detection is linked.
extern "C" __attribute__((weak)) void __lsan_do_leak_check();

namespace sorvanti {

void endProcess(int status) noexcept {
    (void)std::fflush(nullptr);
    if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
    ::_exit(status);
}

}  // namespace sorvanti
