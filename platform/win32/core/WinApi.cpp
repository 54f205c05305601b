// The Windows calls of the agent, passed through to Win32.
#include "winapi/WinApi.h"

#include <windows.h>

namespace winapi {

uint32_t GetTickCount() { return ::GetTickCount(); }

HMODULE GetModuleHandleW(const wchar_t* name) { return ::GetModuleHandleW(name); }

const wchar_t* GetCommandLineW() { return ::GetCommandLineW(); }

ProcessHandle OpenProcess(uint32_t access, bool inherit, uint32_t pid) {
    return ProcessHandle(::OpenProcess(access, inherit ? TRUE : FALSE, pid));
}

bool TerminateProcess(const ProcessHandle& process, uint32_t exit_code) {
    return ::TerminateProcess(process.get(), exit_code) != FALSE;
}

bool CloseHandle(HANDLE handle) { return ::CloseHandle(handle) != FALSE; }

uint32_t GetLastError() { return ::GetLastError(); }

bool IsWindow(HWND window) { return ::IsWindow(static_cast<::HWND>(window)) != FALSE; }

}  // namespace winapi

// ---------------------------------------------------------------------------
// The thread runtime's record of the unloading thread.
//
// The statically linked thread runtime keeps a record (an event and a
// duplicate of the thread's handle) for each thread that used it without
// being made by it, the loading thread among them, and frees one when its
// thread ends (its TLS callback, at thread detach). At FreeLibrary the
// unloading thread goes on living, so its record was never freed: each
// load and unload left two handles behind. This TLS callback runs just
// before the runtime's own (sections .CRT$XL? run in name order, the
// runtime's is .CRT$XLF) and, at FreeLibrary only, hands the callbacks after
// it the thread detach the unloading thread would have had. At process exit
// the process takes it all, and nothing is done.
namespace {

extern "C" const IMAGE_TLS_DIRECTORY _tls_used;

void NTAPI ReleaseUnloadingThreadRecord(PVOID module, DWORD reason, PVOID reserved);

extern "C" __attribute__((section(".CRT$XLE"), used))
const PIMAGE_TLS_CALLBACK rez_release_unloading_thread = ReleaseUnloadingThreadRecord;

void NTAPI ReleaseUnloadingThreadRecord(PVOID module, DWORD reason, PVOID reserved) {
    if (reason != DLL_PROCESS_DETACH || reserved != nullptr) return;
    auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(_tls_used.AddressOfCallBacks);
    bool after_this = false;
    for (; callback && *callback; ++callback) {
        if (*callback == &ReleaseUnloadingThreadRecord) {
            after_this = true;
        } else if (after_this) {
            (*callback)(module, DLL_THREAD_DETACH, nullptr);
        }
    }
}

}  // namespace
