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

#include "ChildProcess.h"
#include "pontil/ShareAgent.h"

namespace {

constexpr DWORD kWaitMs = 60000;  // generous bound of every wait for an event
// How long the desktop does not answer: longer than Wine's own bound for a
// desktop that is coming up.
constexpr DWORD kDesktopStallMs = 15000;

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

TEST(FirstWindowTest, EndpointOpensInANewProcessWhileTheDesktopIsSlowToAnswer) {
    const std::wstring name = L"chdesk." + std::to_wstring(::GetCurrentProcessId());
    StalledDesktop desktop;
    ASSERT_TRUE(desktop.held()) << "the desktop window belongs to a thread of another process";
    channeltest::ChildProcess peer(kWaitMs);  // exit code: the init_result of an endpoint it opens
    ASSERT_TRUE(peer.Start(channeltest::Beside(L"channel_peer.exe"), L"take " + name));
    // The desktop answers after the stall; a peer that ends before has
    // already given up.
    peer.WaitEnd(kDesktopStallMs);
    desktop.Release();
    EXPECT_EQ(peer.Wait(kWaitMs), static_cast<int>(CShareAgent::InitResult::kOpen));
}

}  // namespace
