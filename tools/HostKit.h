// Small Windows helpers shared by the demo host and the end-to-end test
// hosts: where the programs lie, the service processes, texts.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace hostkit
