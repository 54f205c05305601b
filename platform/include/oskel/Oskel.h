// The core library: logger, log arguments, periodic timer, value tree, text
// conversions, the process-wide lock and the singleton template.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "rez/ThreadSafety.h"

// ---------------------------------------------------------------------------
// Log argument: one value for a %s, %d, %u or %x placeholder, or nothing.
class CQVOBJ {
public:
    enum Type { kEmpty, kInt, kUint, kUlong, kPointer, kWText };
    CQVOBJ() = default;
    CQVOBJ(int v) : type_(kInt), i_(v) {}
    CQVOBJ(unsigned int v) : type_(kUint), u_(v) {}
    CQVOBJ(unsigned long v) : type_(kUlong), u_(static_cast<uint64_t>(v)) {}
    CQVOBJ(const void* v) : type_(kPointer), u_(reinterpret_cast<uintptr_t>(v)) {}
    CQVOBJ(const wchar_t* v) : type_(kWText), text_(v ? v : L"") {}

    Type type() const { return type_; }
    int64_t AsInt() const;    // signed view of a number (0 for texts)
    uint64_t AsUint() const;  // unsigned view of a number (0 for texts)
    const std::wstring& AsText() const { return text_; }

private:
    Type type_ = kEmpty;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    std::wstring text_;
};

// Fills %s %d %u %x (and %%) of format from args in order (args or any slot
// may be null). %d is signed, %u unsigned, %x lowercase hex; an int shows its
// 32-bit pattern under %u and %x (-1 -> ffffffff). A missing or empty
// argument renders as nothing; a number under %s shows in decimal, a text
// under a number's conversion shows as the text; other '%' sequences are
// copied as written.
std::wstring FormatLogMessage(const std::wstring& format, const CQVOBJ* const args[9]);

// FormatLogMessage's text with its line breaks (CR, LF) as spaces, in UTF-8
// as CodeConversion::t2utf8 writes it, appended to out: one log line's
// message, made without wide strings.
void AppendLogMessageUtf8(std::string& out, const std::wstring& format,
                          const CQVOBJ* const args[9]);
// CodeConversion::t2utf8 of size units of text, appended to out.
void AppendUtf8Text(std::string& out, const wchar_t* text, size_t size);

// ---------------------------------------------------------------------------
// Process-wide lock, held only around the first creation of a singleton.
// Recursive: a singleton's constructor may create another singleton.
// g_global_mutex is that lock as the thread-safety analysis knows it.
class CAPABILITY("mutex") GlobalMutex {
public:
    void Lock() ACQUIRE();
    void Unlock() RELEASE();
};
extern GlobalMutex g_global_mutex;
void GlobalMutexLock() ACQUIRE(g_global_mutex);
void GlobalMutexUnLock() RELEASE(g_global_mutex);

// One object of T per process, constructed in static storage on first use and
// destroyed when the module is unloaded (or the process exits).
template <class T>
class CSingleton {
public:
    static T& Instance() {
        T* p = instance_.load(std::memory_order_acquire);
        if (p) return *p;  // fast path, no lock once created
        GlobalMutexLock();
        if (!instance_.load(std::memory_order_relaxed)) {
            if (!created_) {
                created_ = true;
                try {
                    new (static_cast<void*>(Storage())) T();
                } catch (...) {
                    created_ = false;
                    GlobalMutexUnLock();
                    throw;
                }
                static Destroyer destroyer;  // runs ~T at unload
                (void)destroyer;
            }
            instance_.store(Storage(), std::memory_order_release);
        }
        p = instance_.load(std::memory_order_relaxed);
        GlobalMutexUnLock();
        return *p;
    }

protected:
    CSingleton() = default;

private:
    struct Destroyer {
        Destroyer() = default;
        Destroyer(const Destroyer&) = delete;
        Destroyer& operator=(const Destroyer&) = delete;
        ~Destroyer() {
            if (T* p = instance_.load(std::memory_order_acquire)) p->~T();
        }
    };
    // Inside a function so that T need not be complete where CSingleton<T>
    // is named as T's own base.
    static T* Storage() {
        alignas(T) static unsigned char storage[sizeof(T)];
        return reinterpret_cast<T*>(storage);
    }
    template <class U>
    friend struct SingletonTestAccess;  // tests only
    static std::atomic<T*> instance_;
    static bool created_ GUARDED_BY(g_global_mutex);
};
template <class T>
std::atomic<T*> CSingleton<T>::instance_{nullptr};
template <class T>
bool CSingleton<T>::created_ = false;

// ---------------------------------------------------------------------------
// Logger. Level 0 information, 2 error.
class FileLogger {
public:
    virtual ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;
    virtual void WriteLog(int level, int line, const wchar_t* source_file,
                          const std::wstring& format, const CQVOBJ& a1, const CQVOBJ& a2,
                          const CQVOBJ& a3, const CQVOBJ& a4, const CQVOBJ& a5, const CQVOBJ& a6,
                          const CQVOBJ& a7, const CQVOBJ& a8, const CQVOBJ& a9);
    // Every logger writes to the one process-wide log.
    FileLogger();
};

// A burst of log lines from one thread, written together. While a LogBatch
// lives on a thread (the outermost one, when they nest), the lines that
// thread logs are kept and reach the file in one write at the batch's end,
// whole and in their order; a large batch is written in pieces of whole
// lines. Lines of other threads, and lines outside a batch, are written at
// once. The logger says how long a batch may hold its lines.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

private:
    friend struct LogBatchAccess;  // the logger's
    std::string lines_;            // kept lines, each ending in CRLF
    uint32_t opened_ms_ = 0;
};

// ---------------------------------------------------------------------------
// Periodic timer.
class WTimer;
// The timer library's callback interface. Its one operation returns bool by
// the library's contract: the receiver's report of the tick (the agent says
// whether it supervised the service). WTimer does not act on it; ticks go on
// whatever a tick returned.
class ITimerEvent {
public:
    virtual bool OnTimer(WTimer* timer) = 0;
protected:
    virtual ~ITimerEvent() = default;
};

class WTimer {
public:
    WTimer();
    // Stops the timer; no tick arrives after it returns.
    ~WTimer();
    WTimer(const WTimer&) = delete;
    WTimer& operator=(const WTimer&) = delete;

    // Ticks sink->OnTimer(this) about every period_ms, paced by a fixed
    // deadline. Arming an armed timer replaces its receiver and period.
    bool SetTimer(ITimerEvent* sink, uint32_t period_ms);
    // Stops the ticks. When it returns no further tick comes; called from
    // inside a tick it does not wait for itself. From another thread it also
    // waits (bounded) until the timer's thread has ended, so the module can
    // be unloaded at once: call it outside the loader lock, with a reference
    // to the module held.
    void KillTimer();
    bool operator==(const WTimer& other) const { return this == &other; }

    struct Impl;
private:
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Value tree: the least that serves: objects, integers, strings.
class ProtoValue {
public:
    enum ValueType { kNull = 0, kInt = 1, kString = 2, kObject = 3 };
    explicit ProtoValue(ValueType type = kNull);
    ProtoValue(int value);
    ProtoValue(int64_t value);
    ProtoValue(const std::wstring& value);
    ProtoValue(const ProtoValue& other);
    ProtoValue& operator=(const ProtoValue& other);
    ProtoValue(ProtoValue&& other) noexcept;
    ProtoValue& operator=(ProtoValue&& other) noexcept;
    ~ProtoValue();

    // The member under key, created (null) when absent; turns a value that
    // is not an object (null, or a number or string, which is dropped) into
    // an object.
    ProtoValue& operator[](const std::wstring& key);

    ValueType type() const { return type_; }
    int64_t AsInt() const { return int_; }
    const std::wstring& AsString() const { return str_; }
    // Members in insertion order.
    size_t MemberCount() const;
    const std::wstring& MemberKey(size_t i) const;
    const ProtoValue& MemberValue(size_t i) const;

private:
    ValueType type_ = kNull;
    int64_t int_ = 0;
    std::wstring str_;
    struct Members;
    std::unique_ptr<Members> members_;
};

// ---------------------------------------------------------------------------
class CodeConversion {
public:
    // UTF-8 to UTF-16; invalid sequences become U+FFFD.
    static std::wstring utf82t(const std::string& text);
    // Narrow text in code page cp (0: the system ANSI code page) to UTF-16.
    static std::wstring s2t(const std::string& text, unsigned int cp);
    // UTF-16 to UTF-8; lone surrogates become U+FFFD.
    static std::string t2utf8(const std::wstring& text);
};
