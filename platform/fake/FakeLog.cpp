// The fake log and ANSI code page: FileLogger records each line with its
// arguments (LogBatch keeps nothing); CodeConversion::s2t converts as Windows-1252.
#include <algorithm>

#include "FakeState.h"

using namespace fake::detail;

namespace fake {

std::vector<LogEntry> Logs() { FAKE_GET(records.logs); }
void ClearLogs() {
    rez::MutexLock lock(StateMutex());
    S().records.logs.clear();
}
int CountLogs(const std::wstring& format) {
    rez::MutexLock lock(StateMutex());
    return static_cast<int>(std::count_if(S().records.logs.begin(), S().records.logs.end(),
                                          [&](const LogEntry& e) { return e.format == format; }));
}

}  // namespace fake

// The fake records every line when it is logged: a batch changes nothing.
LogBatch::LogBatch() = default;
LogBatch::~LogBatch() = default;
FileLogger::FileLogger() = default;
FileLogger::~FileLogger() = default;

void FileLogger::WriteLog(int level, int line, const wchar_t* source_file,
                          const std::wstring& format, const CQVOBJ& a1, const CQVOBJ& a2,
                          const CQVOBJ& a3, const CQVOBJ& a4, const CQVOBJ& a5, const CQVOBJ& a6,
                          const CQVOBJ& a7, const CQVOBJ& a8, const CQVOBJ& a9) {
    const CQVOBJ* const args[9] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9};
    fake::LogEntry e;
    e.level = level;
    e.line = line;
    e.source = source_file ? source_file : L"";
    e.format = format;
    for (const CQVOBJ* a : args) e.args.push_back(*a);
    e.text = FormatLogMessage(format, args);
    rez::MutexLock lock(StateMutex());
    MaybeThrowLocked(S(), "Log");
    S().records.logs.push_back(std::move(e));
}

// The system ANSI code page of the fake is Windows-1252.
std::wstring CodeConversion::s2t(const std::string& text, unsigned int cp) {
    (void)cp;
    // The requested code page is ignored. The table covers only bytes 0x80 to 0x9F, where
    // Windows-1252 departs from Latin-1.
    static const uint16_t k80[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::wstring out;
    for (unsigned char c : text) {
        // Byte 0x80 reads entry 0 and 0x9F entry 31; 0xE9 lies outside the table and stays U+00E9.
        // Each byte gives exactly one character, and c must be unsigned for the range test to
        // work.
        out.push_back(static_cast<wchar_t>(c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c));
    }
    return out;
}
