// Process functions with a real child process (rezcore_probe_child.exe).
#include "varnex/Varnex.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace winapi {
inline void PrintTo(Win32Error error, std::ostream* os) {
    *os << "error " << static_cast<uint32_t>(error);
}
}  // namespace winapi

namespace {

// Upper limit for each wait on a child, so that a hanging child fails the test instead of blocking
// it.
constexpr DWORD kBoundMs = 20000;
const wchar_t kChildImage[] = L"rezcore_probe_child.exe";

// Keeps the final separator, so a file name can be appended directly: C:\\t\\a.exe gives C:\\t\\.
std::wstring OwnDir() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// Open handles of this process, counted by probing the low handle values
// (GetProcessHandleCount always answers 0 under Wine). A small test process
// keeps all of its handles in this range.
int OpenHandleCount() {
    int n = 0;
    DWORD flags = 0;
    // Handle values are multiples of 4, so this probes 4 to 16380. The call fails for a value that
    // is not an open handle.
    for (ULONG_PTR v = 4; v < 4 * 4096; v += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    return n;
}

// The name is derived from the child's id. CreateEventW opens an event that already exists under
// the name, so it does not matter which side comes first. Manual reset keeps it signalled, so a
// wait that starts after SetEvent also ends.
HANDLE QuitEvent(DWORD pid) {
    const std::wstring name = L"rezcore_probe_quit_" + std::to_wstring(pid);
    return CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

// Launches children, releases them and, also when a test fails, ends them.
class ProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // Gives each test in this process its own directory, while the process id separates
        // parallel runs.
        static int counter = 0;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        work_dir_ = std::wstring(temp) + L"rezcore_probe_" +
                    std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
        CreateDirectoryW(work_dir_.c_str(), nullptr);
    }

    void TearDown() override {
        for (DWORD pid : children_) {
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                // A zero wait tells whether the child still runs, so one that has ended is not
                // terminated. TerminateProcess only starts the ending, hence the second wait,
                // which lets go of the directory before it is removed.
                if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) TerminateProcess(h, 1);
                WaitForSingleObject(h, kBoundMs);
                CloseHandle(h);
            }
        }
        for (HANDLE e : events_) CloseHandle(e);
        DeleteFileW((work_dir_ + L"\\argv.bin").c_str());
        DeleteFileW((work_dir_ + L"\\argv.tmp").c_str());
        RemoveDirectoryW(work_dir_.c_str());
    }

    winapi::Win32Error Launch(const std::wstring& params, winapi::PROCESS_INFORMATION& info,
                              bool close_handles) {
        const winapi::Win32Error rc = CommonUtils::RunProcess(
            OwnDir() + kChildImage, params, &info, work_dir_.c_str(), false, 0, close_handles);
        if (rc == winapi::Win32Error::kSuccess) {
            children_.push_back(info.dwProcessId);
            events_.push_back(QuitEvent(info.dwProcessId));
        }
        return rc;
    }

    // Lets the child end; it does so after it has written its arguments.
    void Release(DWORD pid) {
        for (size_t i = 0; i < children_.size(); ++i)
            if (children_[i] == pid) SetEvent(events_[i]);
    }

    // Needs just the id, for launches that hand out no process handle. False means that the child
    // was still running at the bound.
    bool WaitForExit(DWORD pid) {
        HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (!h) return true;  // already gone
        const bool ended = WaitForSingleObject(h, kBoundMs) == WAIT_OBJECT_0;
        CloseHandle(h);
        return ended;
    }

    // Each argument ends with a NUL, so an empty argument differs from none: "a\\0\\0" gives "a"
    // and "". A missing file gives an empty list, and text after the last NUL is dropped.
    std::vector<std::wstring> ReadArgs() {
        std::vector<std::wstring> args;
        HANDLE f = CreateFileW((work_dir_ + L"\\argv.bin").c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return args;
        std::vector<wchar_t> buf(65536);
        DWORD got = 0;
        ReadFile(f, buf.data(), static_cast<DWORD>(buf.size() * sizeof(wchar_t)), &got, nullptr);
        CloseHandle(f);
        std::wstring cur;
        // ReadFile reports bytes, so the count is divided by the character size.
        for (size_t i = 0; i < got / sizeof(wchar_t); ++i) {
            if (buf[i] == L'\0') {
                args.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(buf[i]);
            }
        }
        return args;
    }

    std::wstring work_dir_;
    std::vector<DWORD> children_;
    std::vector<HANDLE> events_;
};

// Whatever the text, the child receives it as its one argument.
TEST_F(ProcessTest, RunProcessPassesParamsAsExactlyOneArgument) {
    const std::wstring cases[] = {
        L"REZidodoraHost",
        L"with spaces and \"quotes\" and a trailing backslash\\",
        L"C:\\dir with space\\",
        L"\\\\server\\share\\\\",
        L"a\\\"b \\\\\"c",
        L"\" --injected \"",
        L"\"",
        L"",
        L"tab\there caf\u00e9 \u4e2d",
    };
    for (const std::wstring& params : cases) {
        SCOPED_TRACE(testing::PrintToString(params));
        // A function of its own: an ASSERT ends this row, and the next row runs.
        [&] {
            winapi::PROCESS_INFORMATION info;
            ASSERT_EQ(Launch(params, info, false), winapi::Win32Error::kSuccess);
            ASSERT_NE(info.hProcess, nullptr);
            EXPECT_EQ(info.hThread, nullptr);  // closed, so not handed out
            Release(info.dwProcessId);
            EXPECT_EQ(WaitForSingleObject(info.hProcess, kBoundMs), WAIT_OBJECT_0);
            CloseHandle(info.hProcess);
            const std::vector<std::wstring> args = ReadArgs();
            DeleteFileW((work_dir_ + L"\\argv.bin").c_str());
            EXPECT_EQ(args, std::vector<std::wstring>{params});
        }();
    }
}

TEST_F(ProcessTest, CloseHandlesTrueHandsOutNoHandle) {
    winapi::PROCESS_INFORMATION info;
    ASSERT_EQ(Launch(L"x", info, true), winapi::Win32Error::kSuccess);
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_EQ(info.hThread, nullptr);
    EXPECT_NE(info.dwProcessId, 0u);
    Release(info.dwProcessId);
    EXPECT_TRUE(WaitForExit(info.dwProcessId));
}

TEST_F(ProcessTest, LaunchesLeakNoHandle) {
    const int before = OpenHandleCount();
    ASSERT_GT(before, 0);
    for (bool close_handles : {true, false}) {
        for (int i = 0; i < 3; ++i) {
            winapi::PROCESS_INFORMATION info;
            ASSERT_EQ(Launch(L"leak", info, close_handles), winapi::Win32Error::kSuccess);
            Release(info.dwProcessId);
            if (info.hProcess) {
                EXPECT_EQ(WaitForSingleObject(info.hProcess, kBoundMs), WAIT_OBJECT_0);
                CloseHandle(info.hProcess);
            } else {
                EXPECT_TRUE(WaitForExit(info.dwProcessId));
            }
        }
    }
    for (HANDLE e : events_) CloseHandle(e);
    events_.clear();
    children_.clear();
    EXPECT_EQ(OpenHandleCount(), before);
}

TEST_F(ProcessTest, FailedLaunchReturnsTheErrorCode) {
    winapi::PROCESS_INFORMATION info;
    const uint32_t missing = static_cast<uint32_t>(CommonUtils::RunProcess(
        work_dir_ + L"\\no_such_program.exe", L"x", &info, nullptr, false, 0, false));
    EXPECT_TRUE(missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) << missing;
    EXPECT_EQ(info.hProcess, nullptr);
    // A quote in the program path could end its quoting early.
    EXPECT_EQ(CommonUtils::RunProcess(OwnDir() + L"x\" \"" + kChildImage, L"", &info, nullptr,
                                      false, 0, true),
              winapi::Win32Error{ERROR_INVALID_PARAMETER});
}

TEST_F(ProcessTest, FindsTheChildByImageNameIgnoringCaseUntilItEnds) {
    winapi::PROCESS_INFORMATION info;
    ASSERT_EQ(Launch(L"find me", info, false), winapi::Win32Error::kSuccess);
    EXPECT_EQ(CommonUtils::GetProcessId(L"REZCORE_Probe_Child.EXE", false), info.dwProcessId);
    EXPECT_EQ(CommonUtils::GetProcessId(kChildImage, true), info.dwProcessId);
    EXPECT_TRUE(CommonUtils::IsProcessRunning(L"RezCore_Probe_Child.exe"));

    Release(info.dwProcessId);
    ASSERT_EQ(WaitForSingleObject(info.hProcess, kBoundMs), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    // The process list drops an ended process once its last handle is
    // closed; give the system a generous bound for that.
    const DWORD start = GetTickCount();
    while (CommonUtils::IsProcessRunning(kChildImage) && GetTickCount() - start < kBoundMs)
        Sleep(20);
    EXPECT_FALSE(CommonUtils::IsProcessRunning(kChildImage));
    EXPECT_EQ(CommonUtils::GetProcessId(kChildImage, true), 0u);
}

TEST(ProcessFunctions, IncludeSelfDecidesWhetherTheCallerIsTheAnswer) {
    // The literal names must match the test executable. With the caller left out the answer is 0,
    // provided that no second instance runs.
    const std::wstring self = L"win32_process_test.exe";
    EXPECT_EQ(CommonUtils::GetProcessId(L"WIN32_PROCESS_TEST.exe", true), GetCurrentProcessId());
    EXPECT_EQ(CommonUtils::GetProcessId(self, false), 0u);
    EXPECT_EQ(CommonUtils::GetProcessId(L"", true), 0u);
    EXPECT_FALSE(CommonUtils::IsProcessRunning(L"no_such_image_rezcore.exe"));
}

TEST(ProcessFunctions, GetAppNameIsTheExecutableWithoutDirectoryOrExe) {
    EXPECT_EQ(CommonUtils::GetAppName(GetModuleHandleW(nullptr)), L"win32_process_test");
    // A null module stands for the running executable.
    EXPECT_EQ(CommonUtils::GetAppName(nullptr), L"win32_process_test");
}

TEST(ProcessFunctions, IsAdministratorAnswersForOwnProcessAndRefusesBadHandles) {
    // Under Wine every process is elevated.
    EXPECT_TRUE(CommonUtils::IsAdministrator(GetCurrentProcess()));
    // GetCurrentProcess gives a pseudo handle, so a real one with only the query right is tried as
    // well.
    HANDLE own = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(CommonUtils::IsAdministrator(own));
    CloseHandle(own);
    EXPECT_FALSE(CommonUtils::IsAdministrator(nullptr));
    // Nothing that opens a handle may come between CloseHandle and this call, since the system
    // could reuse the value.
    EXPECT_FALSE(CommonUtils::IsAdministrator(own));  // closed now
}

}  // namespace

namespace {

TEST_F(ProcessTest, WinApiPassThroughTerminatesTheChild) {
    winapi::PROCESS_INFORMATION info;
    ASSERT_EQ(Launch(L"terminate me", info, true), winapi::Win32Error::kSuccess);
    winapi::HANDLE raw = nullptr;
    {
        const winapi::ProcessHandle h =
            winapi::OpenProcess(winapi::kProcessTerminate, false, info.dwProcessId);
        ASSERT_TRUE(h);
        raw = h.get();
        EXPECT_TRUE(winapi::TerminateProcess(h, 3));
        DWORD flags = 0;
        EXPECT_TRUE(GetHandleInformation(raw, &flags));
    }
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(raw, &flags)) << "the owner closes its handle";
    EXPECT_TRUE(WaitForExit(info.dwProcessId));

    EXPECT_FALSE(winapi::OpenProcess(winapi::kProcessTerminate, false, 0xFFFFFFF0u));
    EXPECT_NE(winapi::GetLastError(), 0u);
    EXPECT_FALSE(winapi::IsWindow(nullptr));
    EXPECT_EQ(winapi::GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
    EXPECT_NE(std::wstring(winapi::GetCommandLineW()).find(L"win32_process_test"),
              std::wstring::npos);
}

}  // namespace
