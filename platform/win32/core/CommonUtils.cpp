// Process functions of the utility library over Win32: module names, the
// Toolhelp process list, launches and the token's elevation.
#include "varnex/Varnex.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "rezwin/Handle.h"

namespace {

// Full path of a module (null: the executable), any length.
std::wstring ModulePath(HMODULE module) {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::wstring();
        if (n < buf.size()) return std::wstring(buf.data(), n);
        if (buf.size() >= 32768)
            return std::wstring(buf.data(), n);  // the longest path Windows has
        buf.resize(buf.size() * 2);
    }
}

// The calling process's environment block with name=value in place of any
// earlier value of name.
std::vector<wchar_t> EnvironmentWith(const wchar_t* name, const std::wstring& value) {
    std::vector<wchar_t> block;
    const std::wstring prefix = std::wstring(name) + L"=";
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = env; *entry; entry += wcslen(entry) + 1) {
            const size_t length = wcslen(entry);
            if (length >= prefix.size() &&
                ::CompareStringOrdinal(entry, static_cast<int>(prefix.size()), prefix.c_str(),
                                       static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL)
                continue;
            block.insert(block.end(), entry, entry + length + 1);
        }
        ::FreeEnvironmentStringsW(env);
    }
    const std::wstring mine = prefix + value;
    block.insert(block.end(), mine.c_str(), mine.c_str() + mine.size() + 1);
    block.push_back(L'\0');
    return block;
}

// Starts cmdline with an inheritable handle of this process, passed to the
// child alone (unless every inheritable handle is), its value in
// kLauncherHandleVariable. False when the system cannot pass it so; then
// nothing was started.
bool CreateWithLauncherHandle(wchar_t* cmdline, bool inherit_handles, DWORD creation_flags,
                              const wchar_t* work_dir, PROCESS_INFORMATION* pi, DWORD* error) {
    HANDLE raw = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                           &raw, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0))
        return false;
    const rezwin::UniqueHandle launcher(raw);
    wchar_t text[24];
    ::wsprintfW(text, L"%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(raw)));
    std::vector<wchar_t> environment = EnvironmentWith(CommonUtils::kLauncherHandleVariable, text);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<uint8_t> storage(size ? size : 1);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
    HANDLE passed[1] = {raw};
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    bool ok = true;
    if (!inherit_handles) {
        ok = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed,
                                         sizeof(passed), nullptr, nullptr) != FALSE;
        startup.lpAttributeList = attributes;
    }
    if (ok) {
        ok = ::CreateProcessW(nullptr, cmdline, nullptr, nullptr, TRUE,
                              creation_flags | CREATE_UNICODE_ENVIRONMENT |
                                  (inherit_handles ? 0 : EXTENDED_STARTUPINFO_PRESENT),
                              environment.data(), work_dir, &startup.StartupInfo, pi) != FALSE;
        if (!ok) *error = ::GetLastError();
    }
    ::DeleteProcThreadAttributeList(attributes);
    return ok;
}

bool EqualsIgnoreCase(const std::wstring& a, const wchar_t* b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, -1, TRUE) == CSTR_EQUAL;
}

// Appends arg as one argument in the quoting that CommandLineToArgvW and the
// C runtimes decode: inside quotes, backslashes are literal except before a
// quote (or the closing quote), where each is doubled and a quote is escaped.
void AppendQuotedArgument(std::wstring& cmdline, const std::wstring& arg) {
    cmdline.push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            cmdline.append(backslashes * 2 + 1, L'\\');
        } else {
            cmdline.append(backslashes, L'\\');
        }
        backslashes = 0;
        cmdline.push_back(c);
    }
    cmdline.append(backslashes * 2, L'\\');
    cmdline.push_back(L'"');
}

}  // namespace

std::wstring CommonUtils::GetAppName(winapi::HMODULE module) {
    std::wstring name = FileUtils::GetFileName(ModulePath(static_cast<HMODULE>(module)), false);
    static const wchar_t kExe[] = L".exe";
    const size_t ext = 4;
    if (name.size() > ext && EqualsIgnoreCase(name.substr(name.size() - ext), kExe))
        name.erase(name.size() - ext);
    return name;
}

bool CommonUtils::IsProcessRunning(const std::wstring& image_name) {
    return GetProcessId(image_name, true) != 0;
}

uint32_t CommonUtils::GetProcessId(const std::wstring& image_name, bool include_self) {
    if (image_name.empty()) return 0;
    rezwin::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (!include_self && entry.th32ProcessID == self) continue;
        if (EqualsIgnoreCase(image_name, entry.szExeFile)) return entry.th32ProcessID;
    }
    return 0;
}

bool CommonUtils::IsProcessImage(uint32_t pid, const std::wstring& image_name) {
    if (pid == 0 || image_name.empty()) return false;
    rezwin::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == pid) return EqualsIgnoreCase(image_name, entry.szExeFile);
    }
    return false;
}

winapi::Win32Error CommonUtils::RunProcess(const std::wstring& program_path,
                                           const std::wstring& params,
                                           winapi::PROCESS_INFORMATION* info,
                                           const wchar_t* work_dir, bool inherit_handles,
                                           uint32_t creation_flags, bool close_handles) {
    using winapi::Win32Error;
    // A file name cannot hold a quote or a NUL; one in the path would let it
    // end the quoted program name early and add arguments.
    if (program_path.empty() ||
        program_path.find_first_of(std::wstring(L"\"\0", 2)) != std::wstring::npos)
        return Win32Error{ERROR_INVALID_PARAMETER};
    if (params.find(L'\0') != std::wstring::npos) return Win32Error{ERROR_INVALID_PARAMETER};

    std::wstring cmdline;
    cmdline.reserve(program_path.size() + params.size() + 8);
    cmdline.push_back(L'"');
    cmdline += program_path;
    cmdline += L"\" ";
    AppendQuotedArgument(cmdline, params);
    std::vector<wchar_t> writable(cmdline.begin(),
                                  cmdline.end());  // CreateProcessW may write to it
    writable.push_back(L'\0');

    PROCESS_INFORMATION pi = {};
    DWORD error = 0;
    if (!CreateWithLauncherHandle(writable.data(), inherit_handles, creation_flags, work_dir, &pi,
                                  &error)) {
        if (error) return Win32Error{error};
        // The system cannot pass the handle: a launch as before.
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        if (!::CreateProcessW(nullptr, writable.data(), nullptr, nullptr,
                              inherit_handles ? TRUE : FALSE, creation_flags, nullptr, work_dir,
                              &startup, &pi)) {
            error = ::GetLastError();
            return Win32Error{error ? error : ERROR_GEN_FAILURE};
        }
    }
    rezwin::UniqueHandle process(pi.hProcess);
    rezwin::UniqueHandle thread(pi.hThread);
    if (info) {
        info->dwProcessId = pi.dwProcessId;
        info->dwThreadId = pi.dwThreadId;
        // Closed handles are not handed out: the record holds only what the
        // caller owns.
        info->hThread = nullptr;
        info->hProcess = close_handles ? nullptr : process.release();
    }
    return Win32Error::kSuccess;
}

winapi::HANDLE CommonUtils::TakeLauncherHandle() {
    wchar_t text[24];
    const DWORD n = ::GetEnvironmentVariableW(kLauncherHandleVariable, text, 24);
    ::SetEnvironmentVariableW(kLauncherHandleVariable, nullptr);  // not for our own children
    if (n == 0 || n >= 24) return nullptr;
    wchar_t* end = nullptr;
    const unsigned long long value = wcstoull(text, &end, 16);
    if (!end || *end || !value) return nullptr;
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    // A handle of another process that is really in our table.
    const DWORD pid = ::GetProcessId(handle);
    if (!pid || pid == ::GetCurrentProcessId()) return nullptr;
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    return handle;
}

bool CommonUtils::IsAdministrator(winapi::HANDLE process) {
    // (HANDLE)-1 is not refused: it is GetCurrentProcess()'s pseudo handle.
    if (process == nullptr) return false;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(static_cast<HANDLE>(process), TOKEN_QUERY, &raw)) return false;
    rezwin::UniqueHandle token(raw);
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size))
        return false;
    return elevation.TokenIsElevated != 0;
}
