// One log line: level, source line, source-file name, format and nine
// arguments, the unused ones empty, through the process's one logger.
#pragma once
#include "oskel/Oskel.h"

inline void AdapterLog(int level, int line, const wchar_t* source_file, const std::wstring& format,
                       const CQVOBJ& a1 = CQVOBJ(), const CQVOBJ& a2 = CQVOBJ(),
                       const CQVOBJ& a3 = CQVOBJ()) {
    const CQVOBJ none;
    CSingleton<FileLogger>::Instance().WriteLog(level, line, source_file, format, a1, a2, a3, none,
                                                none, none, none, none, none);
}

#define REZ_LOG_API(level, ...) AdapterLog(level, __LINE__, L"REZidodoraAdapterAPI", __VA_ARGS__)
#define REZ_LOG_AGENT(level, ...) AdapterLog(level, __LINE__, L"REZidodoraAgent", __VA_ARGS__)
