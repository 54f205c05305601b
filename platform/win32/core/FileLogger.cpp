// The logger on Win32.
//
// Where: %LOCALAPPDATA%\REZidodora\Logs\<app>.log, <app> being the file name
// of the process's executable without ".exe" (the host application, also
// when this code runs inside a DLL). When LOCALAPPDATA is unset or that
// folder cannot be made or written, the same tree under the temp directory
// (GetTempPathW): %TEMP%\REZidodora\Logs\<app>.log.
//
// Line (UTF-8, CRLF), one per WriteLog call; line breaks inside the message
// become spaces so that one call never makes two lines:
//   2026-12-22 16:33:49.123 INFO  [1234] REZidodoraAgent:57 text
//
// Rotation: a line that would take the file past 4 MiB first moves
// <app>.log to <app>.log.1 and <app>.log.1 to <app>.log.2 (the oldest is
// dropped), then starts a new <app>.log.
//
// Every FileLogger shares one process-wide state behind one lock. A line is
// written straight to the file when it is logged (no buffer), so nothing is
// lost when the file is never closed. A file that cannot be opened drops the
// line and is tried again at most every few seconds; the caller never fails
// or waits for it. At process exit (other threads gone, maybe holding the
// lock) lines are written only when the lock is free, and the destructor
// touches nothing.
//
// Batches (LogBatch): the lines a thread logs inside a batch are kept on that
// thread and written in one append write, so a burst costs one write, not one
// a line (the endpoint thread delivers each read batch of posts inside one).
// Every write holds whole lines and is one append, which Windows places at
// the end whole, so lines of processes sharing the file never cut into each
// other (Wine can place two processes' appends at the same offset). Kept
// lines reach the file when the batch ends, when they pass kBatchBytes, or
// with the first line logged kBatchHoldMs or more after the oldest of them.
// So a host callback that blocks inside a batch holds back only the lines its
// own batch logged before it, until it returns (then the next line or the
// batch's end writes them); lines of earlier batches are already in the
// file, and other threads' lines are never held.
// Kept lines of a batch still open when the process ends are lost with its
// thread. At process exit a batch writes like a line: only when the lock is
// free.
#include "oskel/FileLoggerTesting.h"
#include "oskel/Oskel.h"
#include "varnex/Varnex.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "rezwin/Handle.h"
#include "rezwin/ShutdownProbe.h"
#include "rezwin/SrwGuard.h"

namespace {

using rezwin::ProcessExiting;
using rezwin::SrwGuard;

constexpr uint64_t kDefaultCap = 4u << 20;
constexpr DWORD kRetryOpenMs = 5000;
constexpr size_t kBatchBytes = 16u << 10;
constexpr DWORD kBatchHoldMs = 100;
// Room made at once for a line, and for a batch's lines (a few dozen).
constexpr size_t kLineReserve = 128;
constexpr size_t kBatchReserve = 4096;
std::atomic<DWORD> g_batch_hold_ms{kBatchHoldMs};  // changed by tests only

struct LoggerState {
    rezwin::SrwLock lock;
    rezwin::UniqueFileHandle file GUARDED_BY(lock);
    std::wstring path GUARDED_BY(lock);  // of the open file, or of the last attempt
    uint64_t size GUARDED_BY(lock) = 0;
    bool attempted GUARDED_BY(lock) = false;
    DWORD last_attempt GUARDED_BY(lock) = 0;
    std::wstring test_file GUARDED_BY(lock);  // set by FileLoggerSetFileForTesting
    uint64_t cap GUARDED_BY(lock) = kDefaultCap;
};

// Never destroyed: lines may still come from static destructors that run
// after the logger's own.
LoggerState& State() {
    static LoggerState* state = new LoggerState;
    return *state;
}

std::wstring EnvironmentValue(const wchar_t* name) {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::wstring();
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n);
    }
}

std::wstring WithSlash(std::wstring dir) {
    if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    return dir;
}

// Makes base\REZidodora\Logs and returns it with a trailing backslash, or an
// empty string.
std::wstring MakeLogDir(const std::wstring& base) {
    if (base.empty()) return std::wstring();
    std::wstring dir = WithSlash(base) + L"REZidodora";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    dir += L"\\Logs";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const DWORD attr = ::GetFileAttributesW(dir.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return std::wstring();
    return dir + L"\\";
}

std::wstring TempDir() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    return n > 0 && n <= MAX_PATH + 1 ? std::wstring(buf, n) : std::wstring();
}

rezwin::UniqueFileHandle OpenForAppend(const std::wstring& path) {
    // FILE_APPEND_DATA: every write lands at the end, also when another
    // process writes the same file. Sharing delete lets rotation rename it.
    return rezwin::UniqueFileHandle(::CreateFileW(
        path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void CloseFile(LoggerState& s) REQUIRES(s.lock) { s.file.reset(); }

bool OpenAt(LoggerState& s, const std::wstring& path) REQUIRES(s.lock) {
    rezwin::UniqueFileHandle file = OpenForAppend(path);
    s.path = path;
    if (!file) return false;
    LARGE_INTEGER size = {};
    s.size = ::GetFileSizeEx(file.get(), &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
    s.file = std::move(file);
    return true;
}

// Opens the log file unless it is open or was tried too recently.
bool EnsureOpen(LoggerState& s) REQUIRES(s.lock) {
    if (s.file) return true;
    const DWORD now = ::GetTickCount();
    if (s.attempted && now - s.last_attempt < kRetryOpenMs) return false;
    s.attempted = true;
    s.last_attempt = now;
    if (!s.test_file.empty()) return OpenAt(s, s.test_file);

    std::wstring app = CommonUtils::GetAppName(nullptr);
    if (app.empty()) app = L"REZidodora";
    const std::wstring name = app + L".log";
    const std::wstring local = MakeLogDir(EnvironmentValue(L"LOCALAPPDATA"));
    if (!local.empty() && OpenAt(s, local + name)) return true;
    const std::wstring temp = MakeLogDir(TempDir());
    if (!temp.empty() && OpenAt(s, temp + name)) return true;
    const std::wstring bare = TempDir();
    return !bare.empty() && OpenAt(s, WithSlash(bare) + name);
}

void Rotate(LoggerState& s) REQUIRES(s.lock) {
    const std::wstring path = s.path;
    CloseFile(s);
    const std::wstring one = path + L".1";
    const std::wstring two = path + L".2";
    ::MoveFileExW(one.c_str(), two.c_str(), MOVEFILE_REPLACE_EXISTING);
    const bool moved = ::MoveFileExW(path.c_str(), one.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    if (OpenAt(s, path) && !moved)
        s.size = 0;  // another holder blocks the move: try again one cap later
}

// Bytes of the first line of data (through its LF), or all of them.
size_t FirstLine(const char* data, size_t size) {
    const void* lf = std::memchr(data, '\n', size);
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : size;
}

// Writes whole lines, as many as fit in the file in each write. A line that
// would take the file past the cap first rotates it, as when every line
// comes on its own.
void Append(LoggerState& s, const char* data, size_t size) REQUIRES(s.lock) {
    if (!EnsureOpen(s)) return;
    while (size > 0) {
        size_t run = FirstLine(data, size);
        if (s.size > 0 && s.size + run > s.cap) {
            Rotate(s);
            if (!s.file) return;
        }
        for (size_t next;
             run < size && s.size + run + (next = FirstLine(data + run, size - run)) <= s.cap;)
            run += next;
        DWORD written = 0;
        if (!::WriteFile(s.file.get(), data, static_cast<DWORD>(run), &written, nullptr)) {
            CloseFile(s);  // reopened (after the retry delay) by a later line
            return;
        }
        s.size += written;
        data += run;
        size -= run;
    }
}

// One write of whole lines. At exit only a free lock is taken: its holder
// may be gone.
void Write(const char* data, size_t size) {
    LoggerState& s = State();
    if (ProcessExiting()) {
        if (s.lock.TryLock()) {
            SrwGuard guard(s.lock, rezwin::kAdoptLock);
            Append(s, data, size);
        }
    } else {
        SrwGuard guard(s.lock);
        Append(s, data, size);
    }
}

// The outermost batch of this thread, or null.
LogBatch*& CurrentBatch() {
    static thread_local LogBatch* batch = nullptr;
    return batch;
}

void AppendNumber(std::string& out, unsigned long value, int width) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 16);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n) out.push_back(digits[--n]);
}

// A '-' before a negative value's digits; width counts the digits only.
void AppendSigned(std::string& out, int value, int width) {
    if (value < 0) out.push_back('-');
    AppendNumber(
        out, static_cast<unsigned long>(value < 0 ? -static_cast<long long>(value) : value), width);
}

const char* LevelName(int level) {
    switch (level) {
        case 0: return "INFO ";
        case 1: return "WARN ";
        case 2: return "ERROR";
        default: return nullptr;
    }
}

// "YYYY-MM-DD hh:mm:ss.mmm " of the local time. The system clock is read for
// every line (cheaply); its conversion to local time, most of a line's cost
// otherwise, is made once per millisecond of it on each thread and reused by
// that thread's further lines of the same millisecond.
constexpr size_t kStampChars = 24;
struct StampCache {
    uint64_t ms;  // of the system clock since 1601; 0: none yet
    char text[kStampChars];
};

StampCache& ThreadStamp() {
    static thread_local StampCache cache = {};
    return cache;
}

void AppendStamp(std::string& out) {
    StampCache& cache = ThreadStamp();
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t ms = ((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
    if (ms == cache.ms) {
        out.append(cache.text, kStampChars);
        return;
    }
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    const size_t begin = out.size();
    const struct {
        unsigned long value;
        int width;
        char after;
    } parts[] = {
        {t.wYear, 4, '-'},   {t.wMonth, 2, '-'},  {t.wDay, 2, ' '},          {t.wHour, 2, ':'},
        {t.wMinute, 2, ':'}, {t.wSecond, 2, '.'}, {t.wMilliseconds, 3, ' '},
    };
    for (const auto& part : parts) {
        AppendNumber(out, part.value, part.width);
        out.push_back(part.after);
    }
    // Kept only when the local time is of the same millisecond as the clock
    // read above (time zones differ from it by whole minutes), so a kept
    // stamp is never a millisecond ahead of a line that reuses it.
    cache.ms = 0;
    if (out.size() - begin == kStampChars && t.wMilliseconds == ms % 1000) {
        std::memcpy(cache.text, out.data() + begin, kStampChars);
        cache.ms = ms;
    }
}

// Appends one line, CRLF-terminated, in UTF-8:
//   <stamp> <level> [<thread>] <source>:<line> <message>
// The line's breaks inside the message are spaces; when out is a batch's
// buffer, the line lands behind the lines already kept.
void AppendLine(std::string& out, int level, int line, const wchar_t* source_file,
                const std::wstring& format, const CQVOBJ* const args[9]) {
    AppendStamp(out);
    if (const char* name = LevelName(level)) {
        out += name;
    } else {
        out.push_back('L');
        AppendSigned(out, level, 4);
    }
    out += " [";
    AppendNumber(out, ::GetCurrentThreadId(), 1);
    out += "] ";
    const wchar_t* source = source_file && *source_file ? source_file : L"?";
    AppendUtf8Text(out, source, std::wcslen(source));
    out.push_back(':');
    AppendSigned(out, line, 1);
    out.push_back(' ');
    AppendLogMessageUtf8(out, format, args);
    out += "\r\n";
}

}  // namespace

struct LogBatchAccess {
    // Makes the line with append(lines) behind the kept ones.
    template <typename MakeLine>
    static void Keep(LogBatch& batch, MakeLine append) {
        const DWORD now = ::GetTickCount();
        if (!batch.lines_.empty() &&
            now - batch.opened_ms_ >= g_batch_hold_ms.load(std::memory_order_relaxed))
            Flush(batch);
        if (batch.lines_.empty()) {
            batch.opened_ms_ = now;
            batch.lines_.reserve(kBatchReserve);
        }
        const size_t kept = batch.lines_.size();
        try {
            append(batch.lines_);
        } catch (...) {
            batch.lines_.resize(kept);  // no part of a line is ever written
            throw;
        }
        if (batch.lines_.size() >= kBatchBytes) Flush(batch);
    }
    static void Flush(LogBatch& batch) {
        if (batch.lines_.empty()) return;
        struct Clear {  // also when the write throws: a line is never written twice
            std::string& lines;
            ~Clear() { lines.clear(); }
        } clear{batch.lines_};
        Write(batch.lines_.data(), batch.lines_.size());
    }
};

LogBatch::LogBatch() {
    LogBatch*& current = CurrentBatch();
    if (!current) current = this;
}

LogBatch::~LogBatch() {
    LogBatch*& current = CurrentBatch();
    if (current != this) return;  // nested: the outermost writes
    current = nullptr;
    try {
        LogBatchAccess::Flush(*this);
    } catch (...) {
        // Out of memory while rotating: the lines are dropped.
    }
}

FileLogger::FileLogger() {
    State();  // made by the first logger, before any line
    rezwin::ResolveShutdownProbe();
}

FileLogger::~FileLogger() {
    // The shared state outlives every logger: a line logged from a static
    // destructor that runs after this one still goes to the file, which the
    // next line reopens. At process exit nothing is touched: the lock may be
    // held by a thread that no longer exists, and the system closes the file.
    if (ProcessExiting()) return;
    // Never waits: should another thread be writing just now, the file stays
    // open and the system closes it with the process.
    LoggerState& s = State();
    if (!s.lock.TryLock()) return;
    SrwGuard guard(s.lock, rezwin::kAdoptLock);
    CloseFile(s);
    s.attempted = false;
}

void FileLogger::WriteLog(int level, int line, const wchar_t* source_file,
                          const std::wstring& format, const CQVOBJ& a1, const CQVOBJ& a2,
                          const CQVOBJ& a3, const CQVOBJ& a4, const CQVOBJ& a5, const CQVOBJ& a6,
                          const CQVOBJ& a7, const CQVOBJ& a8, const CQVOBJ& a9) {
    try {
        const CQVOBJ* const args[9] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9};
        const auto append = [&](std::string& out) {
            AppendLine(out, level, line, source_file, format, args);
        };
        if (LogBatch* batch = CurrentBatch()) {
            if (!ProcessExiting()) {
                LogBatchAccess::Keep(*batch, append);
                return;
            }
            LogBatchAccess::Flush(*batch);  // at exit, as lines: in order, at once
        }
        std::string text;
        text.reserve(kLineReserve);
        append(text);
        Write(text.data(), text.size());
    } catch (...) {
        // Out of memory while formatting: the line is dropped, the caller goes on.
    }
}

void FileLoggerSetFileForTesting(const std::wstring& file, uint64_t cap_bytes) {
    LoggerState& s = State();
    SrwGuard guard(s.lock);
    CloseFile(s);
    s.attempted = false;
    s.test_file = file;
    s.cap = file.empty() || cap_bytes == 0 ? kDefaultCap : cap_bytes;
    s.size = 0;
}

std::wstring FileLoggerCurrentFile() {
    LoggerState& s = State();
    SrwGuard guard(s.lock);
    return s.file ? s.path : std::wstring();
}

void FileLoggerSetBatchHoldForTesting(uint32_t ms) {
    g_batch_hold_ms.store(ms ? ms : kBatchHoldMs, std::memory_order_relaxed);
}
