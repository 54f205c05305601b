#include "Trace.h"

#include <cinttypes>

#include "oskel/Oskel.h"

namespace rezsvc {

std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned: a negative char would index before the table. Byte 0x0a gives digits 0 and
    // 10, hence "0a".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string JsonQuote(const std::string& utf8) {
    std::string out = "\"";
    // Bytes from 0x80 up are copied unchanged, so multi-byte characters survive. As signed values
    // they would pass the c < 0x20 test and be escaped one by one.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

namespace {

// A zero byte ends text, so strings out of a message go to JsonQuote directly instead.
std::string Quoted(const char* text) { return JsonQuote(text); }

// The value is written as a JSON string: 18446744073709551615 stays exact even for a reader that
// holds numbers as doubles.
std::string IntField(const char* kind, const std::string& value) {
    return std::string("{\"kind\":") + Quoted(kind) + ",\"value\":" + Quoted(value.c_str()) + "}";
}

// The JSON of the next field, a number of type T read with Read.
template <class T, bool (CShareMsg::*Read)(T&)>
std::string NumberField(CShareMsg& msg, const char* kind) {
    T v = 0;
    (msg.*Read)(v);
    return IntField(kind, std::to_string(v));
}

// The JSON of the next field. Every field of a message can be read: the
// channel delivers only messages that decode completely, and writes append
// only well-formed fields.
std::string TraceField(CShareMsg& msg) {
    switch (msg.NextKind()) {
        case CShareMsg::kStr: {
            std::string s;
            msg.ReadStrAssign(s);
            // Invalid bytes become U+FFFD in the readable rendering; hex keeps them.
            const std::string text = CodeConversion::t2utf8(CodeConversion::utf82t(s));
            return "{\"kind\":\"str\",\"hex\":\"" + HexOf(s) + "\",\"text\":" + JsonQuote(text) +
                   "}";
        }
        case CShareMsg::kWStr: {
            std::wstring w;
            msg.ReadWStrAssign(w);
            return "{\"kind\":\"wstr\",\"text\":" + JsonQuote(CodeConversion::t2utf8(w)) + "}";
        }
        case CShareMsg::kI32: return NumberField<int32_t, &CShareMsg::ReadInt>(msg, "i32");
        case CShareMsg::kU32: return NumberField<uint32_t, &CShareMsg::ReadUint>(msg, "u32");
        case CShareMsg::kI64: return NumberField<int64_t, &CShareMsg::ReadInt64>(msg, "i64");
        case CShareMsg::kU64: return NumberField<uint64_t, &CShareMsg::ReadUint64>(msg, "u64");
        // Nothing was consumed here; the empty result makes FormatTraceLine stop instead of
        // meeting the same field forever.
        default: return {};
    }
}

std::string IdText(uint32_t id) {
    char text[16];
    // Pads to four digits but never cuts: 0x101 becomes 0x0101, and a full 32-bit id takes ten
    // characters, which fit.
    std::snprintf(text, sizeof text, "0x%04" PRIx32, id);
    return text;
}

}  // namespace

std::string FormatTraceLine(const char* dir, CShareMsg& msg, const char* ignored) {
    std::string line = std::string("{\"dir\":") + Quoted(dir) +
                       ",\"id\":" + Quoted(IdText(msg.id).c_str()) + ",\"fields\":[";
    msg.Rewind();
    for (bool first = true; msg.NextKind() != CShareMsg::kNone; first = false) {
        const std::string field = TraceField(msg);
        // Leaves before the comma is added, so the array stays well formed.
        if (field.empty()) break;
        if (!first) line += ",";
        line += field;
    }
    msg.Rewind();
    line += "]";
    if (ignored) line += ",\"ignored\":" + JsonQuote(ignored);
    line += "}";
    return line;
}

std::string FormatErrorLine(const CShareMsg* msg, const std::string& why) {
    std::string line = "{\"dir\":\"error\"";
    if (msg) line += ",\"id\":" + Quoted(IdText(msg->id).c_str());
    // why may carry a name as the adapter sent it: invalid bytes become U+FFFD.
    return line + ",\"why\":" + JsonQuote(CodeConversion::t2utf8(CodeConversion::utf82t(why))) +
           "}";
}

TraceWriter::~TraceWriter() {
    rez::MutexLock lock(mutex_);
    if (file_) std::fclose(file_);
}

bool TraceWriter::IsOpen() {
    rez::MutexLock lock(mutex_);
    return file_ != nullptr;
}

bool TraceWriter::Open(const std::string& path) {
    rez::MutexLock lock(mutex_);
    if (file_) std::fclose(file_);
#ifdef _WIN32
    file_ = _wfopen(CodeConversion::utf82t(path).c_str(), L"ab");
#else
    file_ = std::fopen(path.c_str(), "ab");
#endif
    return file_ != nullptr;
}

bool TraceWriter::Active() {
    rez::MutexLock lock(mutex_);
    return file_ || tap_;
}

void TraceWriter::SetTap(std::function<void(const std::string&)> tap) {
    rez::MutexLock lock(mutex_);
    tap_ = std::move(tap);
}

void TraceWriter::Write(const char* dir, CShareMsg& msg, const char* ignored) {
    if (!Active()) return;
    WriteLine(FormatTraceLine(dir, msg, ignored));
}

void TraceWriter::WriteError(const CShareMsg* msg, const std::string& why) {
    if (!Active()) return;
    WriteLine(FormatErrorLine(msg, why));
}

void TraceWriter::WriteLine(const std::string& line) {
    rez::MutexLock lock(mutex_);
    if (tap_) tap_(line);
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace rezsvc
