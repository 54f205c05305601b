// Test hooks of the Win32 logger: where its lines go and when it rotates.
#pragma once
#include <cstdint>
#include <string>

// From the next line on, every FileLogger writes to file (created when
// absent) and rotates it at cap_bytes. An empty file returns to the default
// place and cap.
void FileLoggerSetFileForTesting(const std::wstring& file, uint64_t cap_bytes);
// The file the last line went to; empty before any line was written.
std::wstring FileLoggerCurrentFile();
