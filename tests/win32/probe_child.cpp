// Child of the process tests. Writes the arguments it received (after its
// own name) to argv.bin in its working directory, as UTF-16 units with a NUL
// after each, then waits until the event "rezcore_probe_quit_<own pid>" is
// set, or 30 s at most, so that a failed test never leaves it behind long.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    std::wstring out;
    for (int i = 1; i < argc; ++i) {
        out += argv[i];
        out.push_back(L'\0');
    }
    // Written under another name and renamed, so a reader sees all or nothing.
    HANDLE f = CreateFileW(L"argv.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, out.data(), static_cast<DWORD>(out.size() * sizeof(wchar_t)), &written,
                  nullptr);
        CloseHandle(f);
        MoveFileExW(L"argv.tmp", L"argv.bin", MOVEFILE_REPLACE_EXISTING);
    }
    const std::wstring name = L"rezcore_probe_quit_" + std::to_wstring(GetCurrentProcessId());
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (quit) {
        WaitForSingleObject(quit, 30000);
        CloseHandle(quit);
    }
    return 0;
}
