// Unloading the DLL: after QVAP_UnInitialize, FreeLibrary unloads it at once; a
// FreeLibrary without QVAP_UnInitialize, and the exit of a host whose DLL is
// connected, end promptly. This host loads the DLL itself; the last two
// cases run in child processes (this program with --child).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <winternl.h>

#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

using InitializeFn = bool(__cdecl*)(const char*, const char*, QVAP_RestartCallback, bool);
using UnInitializeFn = bool(__cdecl*)(const char*);

struct Adapter {
    HMODULE module = nullptr;
    InitializeFn initialize = nullptr;
    UnInitializeFn uninitialize = nullptr;

    bool Load() {
        module = LoadLibraryW((hostkit::ExeDir() + L"\\REZidodoraAdapter.dll").c_str());
        if (!module) return false;
        initialize = reinterpret_cast<InitializeFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "QVAP_Initialize")));
        uninitialize = reinterpret_cast<UnInitializeFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "QVAP_UnInitialize")));
        return initialize && uninitialize;
    }
};

// Connects a freshly loaded adapter and waits until its heartbeat reached
// the service.
bool Connect(Adapter& a, const std::string& trace) {
    DeleteFileW(hostkit::Wide(trace).c_str());
    hostkit::SetServiceArgs(("--trace \"" + trace + "\"").c_str());
    return a.Load() && a.initialize("u", hostkit::ServicePathUtf8().c_str(), nullptr, true) &&
           WaitForLine(trace, "in", MSG_HEARTBEAT);
}

// The modules the system loads while the notification is registered.
struct LoadedNames {
    std::vector<std::wstring> names;
};

struct DllNotification {  // LDR_DLL_NOTIFICATION_DATA, the part both reasons share
    ULONG flags;
    const UNICODE_STRING* full_name;
    const UNICODE_STRING* base_name;
    void* base;
    ULONG size;
};
using DllNotificationFn = void(CALLBACK*)(ULONG reason, const DllNotification* data, void* context);
using RegisterFn = LONG(NTAPI*)(ULONG flags, DllNotificationFn callback, void* context,
                                void** cookie);

void CALLBACK OnDllNotification(ULONG reason, const DllNotification* data, void* context) {
    if (reason != 1 || !data || !data->base_name) return;  // 1: loaded
    static_cast<LoadedNames*>(context)->names.emplace_back(
        data->base_name->Buffer, data->base_name->Length / sizeof(wchar_t));
}

// Loading runs the DLL's start-up code alone: it loads no module but itself
// (what it imports, this program imports too). The toolchain's stack
// protector runtime used to load a cryptographic provider here, most of the
// time a LoadLibrary took.
int LoadChild() {
    const auto reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
    if (!reg) return 20;
    LoadedNames loaded;
    void* cookie = nullptr;
    if (reg(0, &OnDllNotification, &loaded, &cookie) != 0) return 21;
    if (!LoadLibraryW((hostkit::ExeDir() + L"\\REZidodoraAdapter.dll").c_str())) return 22;
    for (const std::wstring& name : loaded.names) {
        if (_wcsicmp(name.c_str(), L"REZidodoraAdapter.dll") != 0) {
            std::fprintf(stderr, "loading the DLL also loaded %ls\n", name.c_str());
            return 23;
        }
    }
    return loaded.names.size() == 1 ? 0 : 24;
}

// Child modes: 0 when the host got as far as its end.
int Child(const char* mode, const std::string& trace) {
    if (std::strcmp(mode, "load") == 0) return LoadChild();
    Adapter a;
    if (!Connect(a, trace)) return 10;
    if (std::strcmp(mode, "free-connected") == 0) {
        FreeLibrary(a.module);
        return 0;
    }
    return 0;  // "exit-connected": leave main with the adapter connected
}

std::string TracePath(const char* name) {
    return hostkit::MakeTempDir("rez_e2e_unload") + "\\" + name;
}

TEST(Unload, UnInitializeThenFreeLibraryUnloadsTheDll) {
    Adapter a;
    ASSERT_TRUE(Connect(a, TracePath("inproc.jsonl")));
    EXPECT_TRUE(a.uninitialize("bye"));
    EXPECT_TRUE(FreeLibrary(a.module));
    // QVAP_UnInitialize has waited for the library's threads to end and give
    // back their module references: this FreeLibrary was the last one.
    EXPECT_EQ(GetModuleHandleW(L"REZidodoraAdapter.dll"), nullptr);
    EXPECT_TRUE(hostkit::KillAllServices());
}

// Open handles of this process, counted by asking about each possible value
// (GetProcessHandleCount answers 0 under Wine).
int OpenHandleCount() {
    int n = 0;
    DWORD flags = 0;
    for (ULONG_PTR v = 4; v < (1u << 18); v += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    }
    return n;
}

// Loading and unloading the DLL, no export called, leaves no handle behind
// (the DLL's thread runtime keeps a record of the loading thread).
TEST(Unload, LoadAndUnloadLeaveNoHandle) {
    const std::wstring dll = hostkit::ExeDir() + L"\\REZidodoraAdapter.dll";
    HMODULE first = LoadLibraryW(dll.c_str());  // what the system loads once with it
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(FreeLibrary(first));
    const int before = OpenHandleCount();
    const ULONGLONG began = GetTickCount64();
    for (int i = 0; i < 1000; ++i) {
        HMODULE m = LoadLibraryW(dll.c_str());
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(FreeLibrary(m));
    }
    const ULONGLONG took = GetTickCount64() - began;
    const int after = OpenHandleCount();
    EXPECT_EQ(after, before);
    std::printf("figure: 1000 load/unload cycles in %llu ms; handles %d before, %d after\n",
                static_cast<unsigned long long>(took), before, after);
}

// A child connects (its own bounded waits included), then ends: this bound
// only tells a hang from a slow machine.
constexpr DWORD kChildBoundMs = 60000;

TEST(Unload, LoadingLoadsNoCryptographicProvider) {
    EXPECT_EQ(RunAndWait(hostkit::ExeDir() + L"\\e2e_unload.exe", L"--child load -", kChildBoundMs),
              0);
}

TEST(Unload, FreeLibraryWithoutUnInitializeEndsPromptly) {
    const std::string trace = TracePath("free.jsonl");
    EXPECT_EQ(
        RunAndWait(hostkit::ExeDir() + L"\\e2e_unload.exe",
                   L"--child free-connected \"" + hostkit::Wide(trace) + L"\"", kChildBoundMs),
        0);
    EXPECT_TRUE(hostkit::KillAllServices());
}

TEST(Unload, AHostThatExitsWhileConnectedEndsPromptly) {
    const std::string trace = TracePath("exit.jsonl");
    EXPECT_EQ(
        RunAndWait(hostkit::ExeDir() + L"\\e2e_unload.exe",
                   L"--child exit-connected \"" + hostkit::Wide(trace) + L"\"", kChildBoundMs),
        0);
    EXPECT_TRUE(hostkit::KillAllServices());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ServiceReaper());
    return RUN_ALL_TESTS();
}
