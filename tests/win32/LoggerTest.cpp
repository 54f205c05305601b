// The Win32 logger: line layout, default place, rotation, a file that cannot
// be opened, writers on several threads, batches.
#include "oskel/FileLoggerTesting.h"
#include "oskel/Oskel.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// WriteLog takes nine value arguments after the format. The two given values come first and seven
// empty CQVOBJ objects fill the rest. The call goes through the FileLogger singleton.
void Log(int level, int line, const wchar_t* source, const std::wstring& format,
         const CQVOBJ& a1 = CQVOBJ(), const CQVOBJ& a2 = CQVOBJ()) {
    const CQVOBJ e;
    CSingleton<FileLogger>::Instance().WriteLog(level, line, source, format, a1, a2, e, e, e, e, e,
                                                e, e);
}

// Gives an empty string both for a file that cannot be opened and for an empty one, so callers
// check the line count or emptiness next.
std::string ReadFileBytes(const std::wstring& path) {
    std::string bytes;
    // Sharing read, write and delete lets the open succeed even while another handle holds the
    // file for writing.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return bytes;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof(buf), &got, nullptr) && got > 0) bytes.append(buf, got);
    CloseHandle(f);
    return bytes;
}

// Splits at each CRLF and drops the CRLF itself. For "a\r\nb\r\n" the ends are 1 and 4, so start
// moves to 3 and then 6, which equals the size. An unterminated tail is not returned but fails the
// expectation below.
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(bytes.substr(start, end - start));
    EXPECT_EQ(start, bytes.size()) << "a line without its CRLF";
    return lines;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each test writes to its own file in a private directory.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        dir_ = std::wstring(temp) + L"rezcore_logtest_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(dir_.c_str(), nullptr);
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        file_ = dir_ + L"\\" + std::wstring(name.begin(), name.end()) + L".log";
        for (const std::wstring& f : {file_, file_ + L".1", file_ + L".2", file_ + L".3"})
            DeleteFileW(f.c_str());
        FileLoggerSetFileForTesting(file_, 1u << 20);
    }
    void TearDown() override {
        FileLoggerSetFileForTesting(L"", 0);
        FileLoggerSetBatchHoldForTesting(0);
        for (const std::wstring& f : {file_, file_ + L".1", file_ + L".2", file_ + L".3"})
            DeleteFileW(f.c_str());
        RemoveDirectoryW(dir_.c_str());
    }
    std::wstring dir_;
    std::wstring file_;
};

TEST_F(LoggerTest, OneUtf8LinePerCallWithTimeLevelThreadSourceAndMessage) {
    Log(0, 57, L"REZidodoraAgent", L"Assistant\u8fdb\u7a0b url:%s,full_name:%s",
        CQVOBJ(L"http://h/a"), CQVOBJ(L"caf\u00e9.bin"));
    Log(2, 9, L"REZidodoraAPI", L"_theREZidoDoraAgent Init Error");
    // A null source is written as "?". CR and LF each become one space, hence the two spaces
    // expected between "two" and "lines", and the call still yields a single line.
    Log(0, 1, nullptr, L"two\r\nlines %d", CQVOBJ(-3));
    EXPECT_EQ(FileLoggerCurrentFile(), file_);

    const std::vector<std::string> lines = Lines(ReadFileBytes(file_));
    ASSERT_EQ(lines.size(), 3u);
    const std::string tid = std::to_string(GetCurrentThreadId());
    const std::string stamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ";
    // INFO is padded to the width of ERROR, so two spaces follow it and one follows ERROR. The
    // escaped bytes are the UTF-8 form of the wide text passed above.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(stamp + "INFO  \\[" + tid +
                             "\\] REZidodoraAgent:57 Assistant\xe8\xbf\x9b\xe7\xa8\x8b "
                             "url:http://h/a,full_name:caf\xc3\xa9\\.bin")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1],
                                 std::regex(stamp + "ERROR \\[" + tid +
                                            "\\] REZidodoraAPI:9 _theREZidoDoraAgent Init Error")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2],
                                 std::regex(stamp + "INFO  \\[" + tid + "\\] \\?:1 two  lines -3")))
        << lines[2];

    // The stamp is the local time of the call.
    SYSTEMTIME now;
    // Only the year and its hyphen, five characters, are compared, because the finer fields can
    // move on between the call and this check.
    GetLocalTime(&now);
    char year[8];
    snprintf(year, sizeof(year), "%04u-", now.wYear);
    EXPECT_EQ(lines[0].substr(0, 5), year);
}

std::string LocalStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay,
             t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

// Lines of the same millisecond share its stamp: over a burst that spans
// many milliseconds, each line's stamp still lies between the local times
// read just before and just after its call.
TEST_F(LoggerTest, EveryStampIsTheLocalTimeOfItsCall) {
    std::vector<std::pair<std::string, std::string>> bounds;
    const DWORD began = GetTickCount();
    for (int i = 0; i < 8000 && (GetTickCount() - began < 40 || i < 100); ++i) {
        std::string before = LocalStamp();
        Log(0, i, L"T", L"burst");
        bounds.emplace_back(std::move(before), LocalStamp());
    }
    const std::vector<std::string> lines = Lines(ReadFileBytes(file_));
    ASSERT_EQ(lines.size(), bounds.size());
    size_t stamps = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string stamp = lines[i].substr(0, 23);
        EXPECT_LE(bounds[i].first, stamp) << i << ": " << lines[i];
        EXPECT_LE(stamp, bounds[i].second) << i << ": " << lines[i];
        if (i == 0 || stamp != lines[i - 1].substr(0, 23)) ++stamps;
        if (HasFailure()) break;
    }
    EXPECT_GT(stamps, 1u) << "the burst spans one millisecond only";
}

// Line by line and in batches (written in pieces of whole lines around each
// rotation) the files are the same.
TEST_F(LoggerTest, RotatesAtTheCapKeepingTwoOldFiles) {
    for (const int batch_lines : {1, 7}) {
        SCOPED_TRACE("lines per batch " + std::to_string(batch_lines));
        const std::wstring file = file_ + L"." + std::to_wstring(batch_lines) + L".log";
        const std::wstring files[] = {file, file + L".1", file + L".2", file + L".3"};
        for (const std::wstring& f : files) DeleteFileW(f.c_str());
        const uint64_t cap = 2000;
        FileLoggerSetFileForTesting(file, cap);
        const std::wstring padding(60, L'p');
        const int count = 150;  // about 100 bytes a line: several rotations
        for (int i = 0; i < count;) {
            const LogBatch batch;
            for (int n = 0; n < batch_lines && i < count; ++n, ++i)
                Log(0, i, L"Rot", L"line %d %s", CQVOBJ(i), CQVOBJ(padding.c_str()));
        }

        EXPECT_TRUE(Exists(file + L".1"));
        EXPECT_TRUE(Exists(file + L".2"));
        EXPECT_FALSE(Exists(file + L".3"));
        // The newest lines, oldest file first, with none lost or repeated at
        // the rotations, and each file within the cap.
        std::vector<std::string> all;
        for (const std::wstring& f : {file + L".2", file + L".1", file}) {
            const std::string bytes = ReadFileBytes(f);
            EXPECT_LE(bytes.size(), cap);
            for (const std::string& l : Lines(bytes)) all.push_back(l);
        }
        FileLoggerSetFileForTesting(file_, 0);
        for (const std::wstring& f : files) DeleteFileW(f.c_str());
        ASSERT_FALSE(all.empty());
        const std::regex number(".* line (\\d+) p+$");
        std::smatch m;
        int expected = count - static_cast<int>(all.size());
        EXPECT_GT(expected, 0);
        for (const std::string& l : all) {
            ASSERT_TRUE(std::regex_match(l, m, number)) << l;
            EXPECT_EQ(std::stoi(m[1].str()), expected++);
        }
    }
}

TEST_F(LoggerTest, UnopenableFileDropsLinesWithoutFailingAndRecovers) {
    // The open is meant to fail because these directories do not exist.
    const std::wstring bad = L"Z:\\rezcore\\no\\such\\dir\\x.log";
    FileLoggerSetFileForTesting(bad, 0);
    Log(0, 1, L"T", L"dropped %d", CQVOBJ(1));
    Log(0, 2, L"T", L"dropped %d", CQVOBJ(2));
    // An empty name reports that no file is in use.
    EXPECT_EQ(FileLoggerCurrentFile(), L"");

    FileLoggerSetFileForTesting(file_, 0);
    Log(0, 3, L"T", L"kept");
    const std::vector<std::string> lines = Lines(ReadFileBytes(file_));
    // Just the new line arrives: the two dropped ones are not kept back and written later.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("T:3 kept"), std::string::npos);
}

TEST_F(LoggerTest, LinesFromSeveralThreadsStayWhole) {
    const int threads = 4, per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            // The thread number goes into both the source line and the message, so a line pieced
            // together from two threads would show two different digits.
            for (int i = 0; i < per_thread; ++i)
                Log(0, t, L"Mt", L"thread %d line %d", CQVOBJ(t), CQVOBJ(i));
        });
    for (std::thread& w : workers) w.join();
    const std::vector<std::string> lines = Lines(ReadFileBytes(file_));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    // Each group matches a single digit, so this pattern holds for at most ten threads.
    const std::regex whole(".* \\[\\d+\\] Mt:(\\d) thread (\\d) line \\d+$");
    std::smatch m;
    for (const std::string& l : lines) {
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
        EXPECT_EQ(m[1].str(), m[2].str());
    }
}

// A line outside a batch is in the file when WriteLog returns, also while
// another thread has a batch open; a batch's lines arrive at its end (the
// outermost one's, when batches nest), in order; an earlier batch's lines
// are in the file while a later batch is open.
TEST_F(LoggerTest, BatchLinesArriveTogetherAtTheBatchEndInOrder) {
    // A test thread descheduled for long writes nothing early.
    FileLoggerSetBatchHoldForTesting(600000);
    const auto count = [&] { return Lines(ReadFileBytes(file_)).size(); };
    Log(0, 1, L"T", L"alone");
    EXPECT_EQ(count(), 1u);
    {
        const LogBatch first;
        {
            const LogBatch nested;
            Log(0, 2, L"T", L"first %d", CQVOBJ(0));
        }
        Log(0, 3, L"T", L"first %d", CQVOBJ(1));
        Log(0, 4, L"T", L"first %d", CQVOBJ(2));
        EXPECT_EQ(count(), 1u);
        std::thread([] { Log(0, 5, L"T", L"other thread"); }).join();
        EXPECT_EQ(count(), 2u);
    }
    EXPECT_EQ(count(), 5u);
    {
        const LogBatch second;
        Log(0, 6, L"T", L"second");
        EXPECT_EQ(count(), 5u);
    }
    const std::vector<std::string> lines = Lines(ReadFileBytes(file_));
    const char* const expected[] = {"T:1 alone",   "T:5 other thread", "T:2 first 0",
                                    "T:3 first 1", "T:4 first 2",      "T:6 second"};
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << i << ": " << lines[i];
}

// A host callback that blocks inside a batch holds the lines logged before
// it only until it returns: the first line after the hold writes them.
TEST_F(LoggerTest, LinesHeldPastTheHoldAreWrittenByTheNextLine) {
    FileLoggerSetBatchHoldForTesting(20);
    const LogBatch batch;
    Log(0, 1, L"T", L"before the callback");
    Sleep(60);  // the callback blocks
    EXPECT_TRUE(ReadFileBytes(file_).empty());
    Log(0, 2, L"T", L"after the callback");
    const std::vector<std::string> lines = Lines(ReadFileBytes(file_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("T:1 before the callback"), std::string::npos);
}

// At unload the logger's destructor may run before the last lines of other
// static destructors: those lines still reach the file.
TEST_F(LoggerTest, LinesAfterALoggerWasDestroyedStillArrive) {
    const CQVOBJ e;
    {
        // A second logger instance, destroyed at the end of this block. The next line goes through
        // the singleton and must land in the same file, after the first.
        FileLogger early;
        early.WriteLog(0, 1, L"T", L"before", e, e, e, e, e, e, e, e, e);
    }
    Log(0, 2, L"T", L"after");
    const std::vector<std::string> lines = Lines(ReadFileBytes(file_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("T:1 before"), std::string::npos);
    EXPECT_NE(lines[1].find("T:2 after"), std::string::npos);
}

TEST_F(LoggerTest, DefaultPlaceIsLocalAppDataNamedAfterTheExecutable) {
    FileLoggerSetFileForTesting(L"", 0);
    Log(0, 1, L"T", L"default place");
    wchar_t local[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
    // The log takes its name from the test executable, so renaming that program breaks this
    // expectation.
    const std::wstring expected = std::wstring(local) + L"\\REZidodora\\Logs\\win32_core_test.log";
    EXPECT_EQ(FileLoggerCurrentFile(), expected);
    const std::vector<std::string> lines = Lines(ReadFileBytes(expected));
    ASSERT_FALSE(lines.empty());
    // The fixture does not delete this file, so lines of earlier runs may precede ours. For that
    // reason the last line is checked and not the count.
    EXPECT_NE(lines.back().find("T:1 default place"), std::string::npos);
}

}  // namespace
