// The stack protector's guard and failure handlers, in place of the
// toolchain's runtime library.
//
// That library seeds the guard from a cryptographic provider in a static
// constructor: at load time it brings in the provider DLLs and their
// registry reads, about 15 ms of every LoadLibrary of a module linked with
// this code under Wine. Here the guard is seeded from RtlGenRandom
// (advapi32, already imported), mixed with per-process values should that
// fail, and the handlers end the process at once, as the runtime's do.
//
// The seed runs among the first static constructors. Like the runtime's, it
// changes the guard while only start-up code is on the stack, none of which
// checks it.
#include <windows.h>

#include <cstdint>

extern "C" {

// RtlGenRandom: exported by advapi32 under this name.
BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

// Until the seed: a fixed value that is never 0.
uintptr_t __stack_chk_guard = static_cast<uintptr_t>(0x2B992DDFA232ull);

[[noreturn]] void __stack_chk_fail() {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_STACK_BUFFER_OVERRUN));
    __builtin_trap();
}

// The _FORTIFY_SOURCE checks: a copy would have overrun its destination.
void __chk_fail() {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_STACK_BUFFER_OVERRUN));
    __builtin_trap();
}

}  // extern "C"

namespace {

__attribute__((constructor(101), no_stack_protector)) void SeedStackGuard() {
    if (SystemFunction036(&__stack_chk_guard, sizeof __stack_chk_guard) && __stack_chk_guard != 0)
        return;
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    uint64_t mix = static_cast<uint64_t>(now.QuadPart);
    mix ^= static_cast<uint64_t>(::GetCurrentProcessId()) << 32;
    mix ^= static_cast<uint64_t>(::GetCurrentThreadId()) << 16;
    mix ^= ::GetTickCount64();
    mix ^= reinterpret_cast<uintptr_t>(&mix);
    mix *= 0x9E3779B97F4A7C15ull;
    __stack_chk_guard = static_cast<uintptr_t>(mix ^ (mix >> 29)) | 1;
}

}  // namespace
