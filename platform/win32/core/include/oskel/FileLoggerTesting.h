// Test hooks of the Win32 logger: where its lines go, when it rotates and
// how long a batch holds its lines.
#pragma once
#include <cstdint>
#include <string>

// From the next line on, every FileLogger writes to file (created when
// absent) and rotates it at cap_bytes. An empty file returns to the default
// place and cap.
void FileLoggerSetFileForTesting(const std::wstring& file, uint64_t cap_bytes);
// The file the last line went to; empty before any line was written.
std::wstring FileLoggerCurrentFile();
// From the next kept line on, a batch holds its lines at most ms before a
// later line writes them; 0 returns to the default.
void FileLoggerSetBatchHoldForTesting(uint32_t ms);
