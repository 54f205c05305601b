/*
 * Keeps the export's address in an atomic, so an exit check costs one load and one indirect call
 * and takes no lock.
 */
#include "ShutdownProbe.h"

#include <windows.h>

#include <atomic>

namespace {
using Probe = BOOLEAN(WINAPI*)();
std::atomic<Probe> g_probe{nullptr};
std::atomic<bool> g_resolved{false};
}  // namespace

void ResolveShutdownProbe() {
    if (g_resolved.load(std::memory_order_acquire)) return;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        g_probe.store(reinterpret_cast<Probe>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress"))),
                      std::memory_order_release);
    }
    // Set even when the lookup found nothing, so a missing export is not searched for again.
    g_resolved.store(true, std::memory_order_release);
}

bool ProcessShuttingDown() {
    const Probe probe = g_probe.load(std::memory_order_acquire);
    return probe != nullptr && probe() != 0;
}
