// The utility library: process functions, a file-name function and a JSON
// writer for the value tree.
#pragma once
#include <cstdint>
#include <string>

#include "oskel/Oskel.h"
#include "winapi/WinApi.h"

class CommonUtils {
public:
    // The host application's name: the file name of module's executable
    // without its directory and without its ".exe" extension.
    static std::wstring GetAppName(winapi::HMODULE module);
    // True when a process with this image name (case-insensitive) runs.
    static bool IsProcessRunning(const std::wstring& image_name);
    // The id of a process with this image name (case-insensitive), 0 when none.
    // include_self: whether the calling process may be the answer.
    static uint32_t GetProcessId(const std::wstring& image_name, bool include_self);
    // True when process pid runs and its image name is image_name
    // (case-insensitive, the bare file name as the process list shows it).
    static bool IsProcessImage(uint32_t pid, const std::wstring& image_name);
    // Starts program_path with params as its one argument. Returns kSuccess,
    // otherwise the system's error code. The program path is quoted and params
    // is passed as a single quoted argument, so no text can add arguments.
    // work_dir: null for the caller's. inherit_handles, creation_flags as Win32,
    // except that the launcher handle (below) is inherited in any case.
    // close_handles true: both handles are closed; false: the process handle
    // is the caller's, the thread handle is closed.
    static winapi::Win32Error RunProcess(const std::wstring& program_path,
                                         const std::wstring& params,
                                         winapi::PROCESS_INFORMATION* info, const wchar_t* work_dir,
                                         bool inherit_handles, uint32_t creation_flags,
                                         bool close_handles);
    // Every process RunProcess starts learns who started it: a handle of the
    // starting process (wait and query rights), inherited by that child
    // alone, its value in this environment variable. It reaches the child
    // through its handle table, never through a name or the command line.
    static constexpr wchar_t kLauncherHandleVariable[] = L"REZ_LAUNCHER_HANDLE";
    // In a process started so: that handle (the caller's to keep), and the
    // variable removed; null in any other process.
    static winapi::HANDLE TakeLauncherHandle();
    // True when the process runs with an elevated token.
    static bool IsAdministrator(winapi::HANDLE process);
};

class FileUtils {
public:
    // Last component of path ('\\' or '/' separated); strip_ext true also
    // drops its extension, false keeps the name as the file system shows it.
    static std::wstring GetFileName(const std::wstring& path, bool strip_ext);
};

class ProtoValueJsonConvertor {
public:
    // Compact JSON of value, UTF-8.
    static bool ProtoValue2JsonStr(const ProtoValue& value, std::string& json);
};
