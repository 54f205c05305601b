// The Windows calls of the agent, passed through to Win32.
#include "winapi/WinApi.h"

#include <windows.h>

namespace winapi {

uint32_t GetTickCount() { return ::GetTickCount(); }

HMODULE GetModuleHandleW(const wchar_t* name) { return ::GetModuleHandleW(name); }

const wchar_t* GetCommandLineW() { return ::GetCommandLineW(); }

HANDLE OpenProcess(uint32_t access, bool inherit, uint32_t pid) {
    return ::OpenProcess(access, inherit ? TRUE : FALSE, pid);
}

bool TerminateProcess(HANDLE process, uint32_t exit_code) { return ::TerminateProcess(process, exit_code) != FALSE; }

bool CloseHandle(HANDLE handle) { return ::CloseHandle(handle) != FALSE; }

uint32_t GetLastError() { return ::GetLastError(); }

bool IsWindow(HWND window) { return ::IsWindow(static_cast<::HWND>(window)) != FALSE; }

}  // namespace winapi
