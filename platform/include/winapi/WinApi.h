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

// A Win32 error code where it is a result: kSuccess (0), or the system's
// code as GetLastError gives it (ERROR_FILE_NOT_FOUND is 2). The codes are
// the system's open set, so they have numbers, not names.
enum class Win32Error : uint32_t { kSuccess = 0 };

// Access rights, same values as Win32.
constexpr uint32_t kProcessTerminate = 0x0001;
constexpr uint32_t kProcessVmRead = 0x0010;
constexpr uint32_t kProcessQueryInformation = 0x0400;

bool CloseHandle(HANDLE handle);

// The owner of a process handle: closes it once, when it ends or is reset.
// Empty when null, as a failed OpenProcess returns.
class ProcessHandle {
public:
    ProcessHandle() = default;
    explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
    ~ProcessHandle() { reset(); }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ProcessHandle(ProcessHandle&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    ProcessHandle& operator=(ProcessHandle&& other) noexcept {
        if (this != &other) {
            reset(other.handle_);
            other.handle_ = nullptr;
        }
        return *this;
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr) {
        if (handle_) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

uint32_t GetTickCount();
HMODULE GetModuleHandleW(const wchar_t* name);
const wchar_t* GetCommandLineW();
// Empty when the process cannot be opened (GetLastError says why).
ProcessHandle OpenProcess(uint32_t access, bool inherit, uint32_t pid);
bool TerminateProcess(const ProcessHandle& process, uint32_t exit_code);
uint32_t GetLastError();
bool IsWindow(HWND window);

}  // namespace winapi
