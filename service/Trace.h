// The message trace: one JSON object per line for every message that crosses
// the channel, so that people and tests see exactly what was sent.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "pontil/ShareMsg.h"
#include "rez/Mutex.h"

namespace rezsvc {

// One trace line (without the newline) for msg. dir is "in" or "out";
// ignored, when given, says why a received message was not acted on. Reads
// the message from its first field and rewinds it afterwards, so the caller
// can read it again.
std::string FormatTraceLine(const char* dir, CShareMsg& msg, const char* ignored = nullptr);
// A line for a failure of the service itself (dir "error"): why (any bytes;
// what is not UTF-8 shows as U+FFFD), and the id of the message being handled
// when msg is given.
std::string FormatErrorLine(const CShareMsg* msg, const std::string& why);

// Lowercase hex of bytes, and a JSON string literal (quotes included) of
// valid UTF-8.
std::string HexOf(const std::string& bytes);
std::string JsonQuote(const std::string& utf8);

// Appends trace lines to a file, flushed after each line; safe to use from
// several threads. Without an open file it writes nothing.
class TraceWriter {
public:
    TraceWriter() = default;
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Opens path (UTF-8) for appending; false when it cannot be opened.
    bool Open(const std::string& path) EXCLUDES(mutex_);
    bool IsOpen() EXCLUDES(mutex_);
    void Write(const char* dir, CShareMsg& msg, const char* ignored = nullptr);
    void WriteError(const CShareMsg* msg, const std::string& why);
    void WriteLine(const std::string& line) EXCLUDES(mutex_);
    // Every line also goes to tap, with or without a file (for tests).
    void SetTap(std::function<void(const std::string&)> tap) EXCLUDES(mutex_);

private:
    bool Active() EXCLUDES(mutex_);
    rez::Mutex mutex_;
    std::FILE* file_ GUARDED_BY(mutex_) = nullptr;
    std::function<void(const std::string&)> tap_ GUARDED_BY(mutex_);
};

}  // namespace rezsvc
