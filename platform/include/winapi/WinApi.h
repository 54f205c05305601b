// The few Windows calls the agent makes, behind a seam so that nothing in
// src/ includes a Windows header. Real on Win32 (platform/win32/core), scripted
// in the fake platform (platform/fake).
#pragma once
#include <cstdint>

namespace winapi {

using HANDLE = void*;
using HWND = void*;
using HMODULE = void*;

// Mirrors the Win32 record that a process launch fills.
struct PROCESS_INFORMATION {
    HANDLE hProcess = nullptr;
    HANDLE hThread = nullptr;
    uint32_t dwProcessId = 0;
    uint32_t dwThreadId = 0;
};

// Access rights, same values as Win32.
constexpr uint32_t kProcessTerminate = 0x0001;
constexpr uint32_t kProcessVmRead = 0x0010;
constexpr uint32_t kProcessQueryInformation = 0x0400;

uint32_t GetTickCount();
HMODULE GetModuleHandleW(const wchar_t* name);
const wchar_t* GetCommandLineW();
HANDLE OpenProcess(uint32_t access, bool inherit, uint32_t pid);
bool TerminateProcess(HANDLE process, uint32_t exit_code);
bool CloseHandle(HANDLE handle);
uint32_t GetLastError();
bool IsWindow(HWND window);

}  // namespace winapi
