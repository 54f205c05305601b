/*
 * Finds, launches and kills processes for the demo and test hosts, with the text, path and file
 * helpers these steps need. File paths travel as UTF-8 and become UTF-16 just before the call that
 * opens them. Killing works on snapshots of process ids, so a full sweep takes new snapshots until
 * one is empty or its rounds run out. Running the forge chains the rest: its script goes into a
 * temporary file, the program starts from the executable's directory, and its exit code comes
 * back, or -1 if there is none.
 */
#include "HostKit.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "ServiceProtocol.h"
#include "rez/Protocol.h"
#include "rezwin/Handle.h"

namespace hostkit {

std::wstring ExeDir() {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring p(path, n);
    const size_t slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The explicit length leaves a terminating NUL out of the count, so n is exactly the size of
    // the result; the first call measures, the second fills.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

std::string ServicePathUtf8() {
    // REZ_SERVICE_DIR: a service of the other bitness, for the tests that
    // pair a host with it.
    wchar_t dir[MAX_PATH * 4];
    // Returns 0 when the variable is unset, and the needed size when the buffer is too small: 1040
    // characters or more give at least 1041. Both cases fall back to the executable's directory.
    const DWORD n = GetEnvironmentVariableW(L"REZ_SERVICE_DIR", dir, MAX_PATH * 4);
    const std::wstring from = n > 0 && n < MAX_PATH * 4 ? std::wstring(dir, n) : ExeDir();
    return Utf8(from + L"\\" + rez::kServiceImageName);
}

std::vector<uint32_t> ServicePids() {
    std::vector<uint32_t> pids;
    const rezwin::UniqueFileHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return pids;
    PROCESSENTRY32W e;
    // Process32FirstW fails unless the size is filled in beforehand.
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
        if (_wcsicmp(e.szExeFile, rez::kServiceImageName) == 0) pids.push_back(e.th32ProcessID);
    return pids;
}

bool KillProcess(uint32_t pid, uint32_t timeout_ms) {
    // The wait needs SYNCHRONIZE besides the right to terminate, because TerminateProcess returns
    // before the process has ended.
    const rezwin::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return false;
    TerminateProcess(process.get(), 9);
    return WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0;
}

bool KillAllServices(uint32_t timeout_ms) {
    // A supervisor may relaunch one while we kill, so sweep a few times.
    for (int round = 0; round < 5; ++round) {
        const std::vector<uint32_t> pids = ServicePids();
        if (pids.empty()) return true;
        for (uint32_t pid : pids) KillProcess(pid, timeout_ms);
    }
    return ServicePids().empty();
}

bool WaitForCondition(const std::function<bool()>& cond, uint32_t timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        // Tested before the clock, so even a timeout of 0 evaluates the condition once.
        if (cond()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(20);
    }
}

void SetServiceArgs(const char* args) {
    SetEnvironmentVariableW(rezsvc::kArgsVariable, args ? Wide(args).c_str() : nullptr);
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    FILE* f = _wfopen(Wide(path).c_str(), L"wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because buffered bytes may fail only when flushed.
    return std::fclose(f) == 0 && ok;
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
    FILE* f = _wfopen(Wide(path).c_str(), L"rb");
    if (!f) return false;
    bytes.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return true;
}

std::string MakeTempDir(const char* tag) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    std::wstring dir =
        std::wstring(tmp) + Wide(tag) + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return Utf8(dir);
}

std::string MessageId(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(id));
    return text;
}

rezwin::UniqueHandle StartProcess(const std::wstring& program, const std::wstring& args) {
    std::wstring cmd = L"\"" + program + L"\" " + args;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(program.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return {};
    rezwin::UniqueHandle thread(pi.hThread);
    return rezwin::UniqueHandle(pi.hProcess);
}

int RunAndWait(const std::wstring& program, const std::wstring& args, uint32_t timeout_ms) {
    const rezwin::UniqueHandle process = StartProcess(program, args);
    if (!process) {
        std::fprintf(stderr, "cannot start %s (error %lu)\n", Utf8(program).c_str(),
                     GetLastError());
        return -1;
    }
    // Stays -1 when the wait times out: the 9 given to TerminateProcess is not read back, so a
    // caller sees -1.
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.get(), &code);
    } else {
        TerminateProcess(process.get(), 9);
        WaitForSingleObject(process.get(), 5000);
    }
    return static_cast<int>(code);
}

std::string WriteForgeScript(const std::string& script) {
    // MakeTempDir gives the same directory for the same tag within a process; the number keeps the
    // scripts apart: script1.txt, script2.txt.
    static int serial = 0;
    const std::string path =
        MakeTempDir("rez_forge_script") + "\\script" + std::to_string(++serial) + ".txt";
    return WriteFileBytes(path, script) ? path : std::string();
}

int RunForge(const std::string& script, const wchar_t* endpoint, uint32_t timeout_ms) {
    const std::string path = WriteForgeScript(script);
    if (path.empty()) {
        std::fprintf(stderr, "cannot write the forge's script (error %lu)\n", GetLastError());
        return -1;
    }
    // The path is quoted since a temporary directory may contain spaces; the endpoint is not, so
    // it must have none.
    return RunAndWait(ExeDir() + L"\\rez_forge.exe",
                      L"--to " + std::wstring(endpoint) + L" \"" + Wide(path) + L"\"", timeout_ms);
}

}  // namespace hostkit
