// Host of the unload tests: channel_host <mode> <name>
//   close      open, close the endpoint, FreeLibrary: the DLL must be unloaded at once
//   free-open  FreeLibrary with the endpoint open, then return from main
//   exit-open  return from main with the DLL loaded and the endpoint open
// Exit code 0 when every step held; a crash or a hang shows in the test.
#include <windows.h>

#include <string>

namespace {
using OpenFn = int(__stdcall*)(const wchar_t*, int);
using ReceivedFn = int(__stdcall*)();
using CloseFn = void(__stdcall*)();
constexpr wchar_t kDll[] = L"channel_testdll.dll";
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 1;
    const std::wstring mode = argv[1];
    HMODULE dll = ::LoadLibraryW(kDll);
    if (!dll) return 2;
    auto open = reinterpret_cast<OpenFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "ChOpen")));
    auto received =
        reinterpret_cast<ReceivedFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "ChReceived")));
    auto close =
        reinterpret_cast<CloseFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "ChClose")));
    if (!open || !received || !close) return 3;
    constexpr int kPosts = 20;
    if (open(argv[2], kPosts) != 0) return 4;
    // The dispatcher thread runs the DLL's listener.
    for (int i = 0; i < 2000 && received() < kPosts; ++i) ::Sleep(5);
    if (received() != kPosts) return 5;

    if (mode == L"close") {
        close();
        if (!::FreeLibrary(dll)) return 6;
        // Closing waited for the endpoint thread to end and give back its
        // module reference: this FreeLibrary was the last one.
        return ::GetModuleHandleW(kDll) ? 7 : 0;
    }
    if (mode == L"free-open") {
        if (!::FreeLibrary(dll)) return 6;
        return 0;
    }
    if (mode == L"exit-open") return 0;
    return 1;
}
