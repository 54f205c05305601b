// Child processes of the channel tests: a program beside the test's own,
// started in a kill-on-close job so that it never outlives the test.
#pragma once
#include <windows.h>

#include <string>

#include "rezwin/Handle.h"

namespace channeltest {

// The path of file in the directory of the running test program.
inline std::wstring Beside(const wchar_t* file) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + file;
}

class ChildProcess {
public:
    explicit ChildProcess(DWORD kill_wait_ms)
        : kill_wait_ms_(kill_wait_ms), job_(::CreateJobObjectW(nullptr, nullptr)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof(limits));
    }
    ~ChildProcess() { Kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts exe with args; suspended until it is in the job.
    bool Start(const std::wstring& exe, const std::wstring& args) {
        std::wstring cmd = L"\"" + exe + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                              nullptr, nullptr, &si, &pi)) {
            return false;
        }
        const rezwin::UniqueHandle thread(pi.hThread);
        process_.reset(pi.hProcess);
        ::AssignProcessToJobObject(job_.get(), pi.hProcess);
        ::ResumeThread(thread.get());
        return true;
    }
    void Kill() {
        if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 99);
            ::WaitForSingleObject(process_.get(), kill_wait_ms_);
        }
    }
    // True when it ended within the bound.
    bool WaitEnd(DWORD timeout_ms) {
        return ::WaitForSingleObject(process_.get(), timeout_ms) == WAIT_OBJECT_0;
    }
    // Exit code, or -1 when it did not end within the bound.
    int Wait(DWORD timeout_ms) {
        if (!WaitEnd(timeout_ms)) return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.get(), &code);
        return static_cast<int>(code);
    }
    HANDLE process() const { return process_.get(); }

private:
    DWORD kill_wait_ms_;
    rezwin::UniqueHandle job_;
    rezwin::UniqueHandle process_;
};

}  // namespace channeltest
