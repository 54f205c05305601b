// Small Windows helpers shared by the demo host and the end-to-end test
// hosts: where the programs lie, the service processes, texts.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rezwin/Handle.h"

namespace hostkit {

// Directory of the running executable, without a trailing separator.
std::wstring ExeDir();
// Full path of REZidodora.exe next to the running executable, or in the
// directory that REZ_SERVICE_DIR names, as UTF-8 (the form QVAP_Initialize
// takes).
std::string ServicePathUtf8();

std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);

// Ids of the running processes named REZidodora.exe.
std::vector<uint32_t> ServicePids();
// Terminates one process and waits up to timeout_ms for it to end.
bool KillProcess(uint32_t pid, uint32_t timeout_ms = 10000);
// Terminates every REZidodora.exe and waits for each to end; true when none
// is left.
bool KillAllServices(uint32_t timeout_ms = 10000);

// Polls cond every 20 ms until it holds or timeout_ms has passed; returns
// whether it held. For states that no event announces (processes, files).
bool WaitForCondition(const std::function<bool()>& cond, uint32_t timeout_ms);

// Sets or (with null) clears the switches that a service launched from this
// process reads.
void SetServiceArgs(const char* args);

// Writes bytes to a file (UTF-8 path); false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
bool ReadFileBytes(const std::string& path, std::string& bytes);
// A fresh directory under the temporary directory, named after tag and the
// process id (UTF-8 path, no trailing separator).
std::string MakeTempDir(const char* tag);

// A message id as the service's trace and the forge's scripts write it: "0x1001".
std::string MessageId(uint32_t id);

// Starts program with args after its quoted path; the process's owner, empty
// when it could not be started.
rezwin::UniqueHandle StartProcess(const std::wstring& program, const std::wstring& args);
// Starts program (its arguments after its quoted path) and waits up to
// timeout_ms for it to end; its exit code, or -1 when it could not be started
// or did not end in time (it is then terminated).
int RunAndWait(const std::wstring& program, const std::wstring& args, uint32_t timeout_ms);

// The forge's script written to a fresh file; its path, empty on failure.
std::string WriteForgeScript(const std::string& script);
// Runs rez_forge (next to the running executable) with a script sent to
// endpoint, waiting up to timeout_ms; its exit code, or -1 as RunAndWait.
int RunForge(const std::string& script, const wchar_t* endpoint, uint32_t timeout_ms);

}  // namespace hostkit
