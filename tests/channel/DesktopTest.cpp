// A process's first window waits until the session's desktop process answers.
// Under Wine that is explorer.exe, a process of its own that can be slow: one
// that Wine starts gets 10 s to come up. An endpoint opened in a new process
// while the desktop does not answer must open once it does.
//
// The test holds the desktop's thread suspended, so it runs alone (RUN_SERIAL):
// every process of the session that makes its first window meanwhile waits.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "pontil/ShareAgent.h"

namespace {

constexpr DWORD kWaitMs = 60000;  // generous bound of every wait for an event
// How long the desktop does not answer: longer than Wine's own bound for a
// desktop that is coming up.
constexpr DWORD kDesktopStallMs = 15000;

std::wstring Beside(const wchar_t* file) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + file;
}

// Holds the thread that owns the session's desktop window suspended until
// Release or the end of the scope.
class StalledDesktop {
public:
    StalledDesktop() {
        DWORD pid = 0;
        const DWORD tid = ::GetWindowThreadProcessId(::GetDesktopWindow(), &pid);
        if (!tid || pid == ::GetCurrentProcessId()) return;
        thread_ = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
        if (thread_ && ::SuspendThread(thread_) == static_cast<DWORD>(-1)) {
            ::CloseHandle(thread_);
            thread_ = nullptr;
        }
    }
    ~StalledDesktop() { Release(); }
    StalledDesktop(const StalledDesktop&) = delete;
    StalledDesktop& operator=(const StalledDesktop&) = delete;
    bool held() const { return thread_ != nullptr; }
    void Release() {
        if (!thread_) return;
        ::ResumeThread(thread_);
        ::CloseHandle(thread_);
        thread_ = nullptr;
    }

private:
    HANDLE thread_ = nullptr;
};

// channel_peer in a kill-on-close job: it never outlives the test.
class Peer {
public:
    Peer() {
        job_ = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    ~Peer() {
        if (process_) ::CloseHandle(process_);
        if (job_) ::CloseHandle(job_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool Start(const std::wstring& args) {
        const std::wstring exe = Beside(L"channel_peer.exe");
        std::wstring cmd = L"\"" + exe + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                              &si, &pi)) {
            return false;
        }
        ::AssignProcessToJobObject(job_, pi.hProcess);
        ::ResumeThread(pi.hThread);
        ::CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        return true;
    }
    // True when it ended within the bound.
    bool WaitEnd(DWORD timeout_ms) { return ::WaitForSingleObject(process_, timeout_ms) == WAIT_OBJECT_0; }
    // Exit code, or -1 when it did not end within the bound.
    int ExitCode(DWORD timeout_ms = kWaitMs) {
        if (!WaitEnd(timeout_ms)) return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }

private:
    HANDLE job_ = nullptr;
    HANDLE process_ = nullptr;
};

TEST(FirstWindowTest, EndpointOpensInANewProcessWhileTheDesktopIsSlowToAnswer) {
    const std::wstring name = L"chdesk." + std::to_wstring(::GetCurrentProcessId());
    StalledDesktop desktop;
    ASSERT_TRUE(desktop.held()) << "the desktop window belongs to a thread of another process";
    Peer peer;  // exit code: the init_result of an endpoint it opens
    ASSERT_TRUE(peer.Start(L"take " + name));
    // The desktop answers after the stall; a peer that ends before has
    // already given up.
    peer.WaitEnd(kDesktopStallMs);
    desktop.Release();
    EXPECT_EQ(peer.ExitCode(), CShareAgent::kInitOk);
}

}  // namespace
