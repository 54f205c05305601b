// Whether the process is exiting. Then the other threads are already gone,
// possibly in the middle of holding a lock, so static destructors must
// neither wait nor lock: they return at once and let the process take it all.
// ntdll's RtlDllShutdownInProgress says so (0 at FreeLibrary, 1 at exit). It
// is looked up by ResolveShutdownProbe on a caller's thread, because
// GetModuleHandle and GetProcAddress take the loader lock under Wine, which a
// library thread should not.
#pragma once
#include <windows.h>

#include <atomic>

namespace rezwin {

namespace detail {
using ShutdownProbeFn = BOOLEAN(WINAPI*)();
inline std::atomic<ShutdownProbeFn> g_shutdown_probe{nullptr};
}  // namespace detail

inline void ResolveShutdownProbe() {
    if (detail::g_shutdown_probe.load(std::memory_order_acquire)) return;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        detail::g_shutdown_probe.store(
            reinterpret_cast<detail::ShutdownProbeFn>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress"))),
            std::memory_order_release);
    }
}

// False when the probe was never resolved or is missing.
inline bool ProcessExiting() {
    const detail::ShutdownProbeFn probe = detail::g_shutdown_probe.load(std::memory_order_acquire);
    return probe != nullptr && probe() != 0;
}

}  // namespace rezwin
