// What loading the DLL costs a host: the working set it adds, and the time
// LoadLibraryW takes against a DLL that imports exactly what ours imports
// and does nothing else (rez_bench_imports.dll, made from our DLL's import
// table at build time). Each load runs in a fresh process.
#include "BenchHost.h"
// After windows.h, which it needs.
#include <psapi.h>

#include "HostKit.h"

namespace bench {

namespace {

constexpr int kChildFailed = 0x7fffffff;

// Runs "rez_bench <mode> <dll>" and returns its exit code.
int Child(const wchar_t* mode, const std::wstring& dll) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const rezwin::UniqueHandle child =
        StartProcess(self, std::wstring(mode) + L" \"" + dll + L"\"");
    DWORD code = 0;
    if (::WaitForSingleObject(child.get(), kWaitMs) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(child.get(), &code) || code >= DWORD(kChildFailed))
        Fail("the %ls child for %ls failed", mode, dll.c_str());
    return static_cast<int>(code);
}

}  // namespace

int WorkingSetChild(const wchar_t* dll) {
    PROCESS_MEMORY_COUNTERS before{}, after{};
    before.cb = after.cb = sizeof before;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &before, sizeof before)) return kChildFailed;
    HMODULE m = ::LoadLibraryW(dll);
    if (!m) return kChildFailed;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &after, sizeof after)) return kChildFailed;
    return static_cast<int>((after.WorkingSetSize - before.WorkingSetSize) / 1024);
}

int LoadTimeChild(const wchar_t* dll) {
    const double t0 = Now();
    HMODULE m = ::LoadLibraryW(dll);
    const double t = Now() - t0;
    if (!m) return kChildFailed;
    return static_cast<int>(t * 1e6);
}

// The working set that LoadLibraryW of the DLL adds.
void Host::WorkingSet() {
    std::vector<std::pair<double, double>> rounds;
    for (int r = 0; r < n_.ws_runs; ++r)
        rounds.push_back({Child(L"ws", dll_path_) / 1024.0, kNone});
    Say("working set added by LoadLibrary: %.2f MiB (first run)", rounds[0].first);
    Figure(FigureJson("host working set added by loading the DLL", "MiB", "value", "<=", 1.0,
                      "median", "", rounds));
}

// LoadLibraryW of our DLL against the import-only DLL, alternating.
void Host::LoadTime() {
    const std::wstring stub = bench_dir_ + L"\\rez_bench_imports.dll";
    std::vector<std::pair<double, double>> rounds;
    for (int r = 0; r < n_.load_runs; ++r) {
        double ours = 0, theirs = 0;
        BackToBack(
            r, [&] { ours = Child(L"load", dll_path_) / 1000.0; },
            [&] { theirs = Child(L"load", stub) / 1000.0; });
        rounds.push_back({ours, theirs});
        Say("load round %d: %.2f ms, import-only DLL %.2f ms", r + 1, ours, theirs);
    }
    Figure(FigureJson("loading the DLL (LoadLibraryW, fresh process)", "ms", "time", "<=", kNone,
                      "median", "a DLL with the same imports only", rounds));
}

}  // namespace bench
