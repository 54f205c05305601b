#include "Trace.h"

#include <cinttypes>

#include "oskel/Oskel.h"

namespace rezsvc {

std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string JsonQuote(const std::string& utf8) {
    std::string out = "\"";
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

std::string Quoted(const char* text) { return JsonQuote(text); }

std::string IntField(const char* kind, const std::string& value) {
    return std::string("{\"kind\":") + Quoted(kind) + ",\"value\":" + Quoted(value.c_str()) + "}";
}

// Appends the JSON of the next field to fields; false with why when it cannot
// be read.
bool TraceField(CShareMsg& msg, std::string& fields, std::string& why) {
    char num[32];
    switch (msg.NextKind()) {
        case CShareMsg::kStr: {
            std::string s;
            if (!msg.ReadStrAssign(s)) break;
            // Invalid bytes become U+FFFD in the readable rendering; hex keeps them.
            const std::string text = CodeConversion::t2utf8(CodeConversion::utf82t(s));
            fields += "{\"kind\":\"str\",\"hex\":\"" + HexOf(s) + "\",\"text\":" + JsonQuote(text) + "}";
            return true;
        }
        case CShareMsg::kWStr: {
            std::wstring w;
            if (!msg.ReadWStrAssign(w)) break;
            fields += "{\"kind\":\"wstr\",\"text\":" + JsonQuote(CodeConversion::t2utf8(w)) + "}";
            return true;
        }
        case CShareMsg::kI32: {
            int32_t v = 0;
            if (!msg.ReadInt(v)) break;
            std::snprintf(num, sizeof num, "%" PRId32, v);
            fields += IntField("i32", num);
            return true;
        }
        case CShareMsg::kU32: {
            uint32_t v = 0;
            if (!msg.ReadUint(v)) break;
            std::snprintf(num, sizeof num, "%" PRIu32, v);
            fields += IntField("u32", num);
            return true;
        }
        case CShareMsg::kI64: {
            int64_t v = 0;
            if (!msg.ReadInt64(v)) break;
            std::snprintf(num, sizeof num, "%" PRId64, v);
            fields += IntField("i64", num);
            return true;
        }
        case CShareMsg::kU64: {
            uint64_t v = 0;
            if (!msg.ReadUint64(v)) break;
            std::snprintf(num, sizeof num, "%" PRIu64, v);
            fields += IntField("u64", num);
            return true;
        }
        case CShareMsg::kNone:
            why = "fields end early";
            return false;
        default:
            std::snprintf(num, sizeof num, "%u", static_cast<unsigned>(msg.NextKind()));
            why = std::string("unknown field kind ") + num;
            return false;
    }
    why = "truncated field";
    return false;
}

}  // namespace

std::string FormatTraceLine(const char* dir, CShareMsg& msg) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%04" PRIx32, msg.id);
    std::string line = std::string("{\"dir\":") + Quoted(dir) + ",\"id\":" + Quoted(id) + ",\"fields\":[";
    msg.Rewind();
    std::string why;
    const size_t count = msg.FieldCount();
    for (size_t i = 0; i < count; ++i) {
        std::string field;
        if (!TraceField(msg, field, why)) {
            char where[32];
            std::snprintf(where, sizeof where, "field %u: ", static_cast<unsigned>(i + 1));
            why = where + why;
            break;
        }
        if (i) line += ",";
        line += field;
    }
    if (why.empty() && msg.NextKind() != CShareMsg::kNone) why = "bytes after the last field";
    msg.Rewind();
    line += "]";
    if (!why.empty()) line += ",\"error\":" + JsonQuote(why);
    line += "}";
    return line;
}

TraceWriter::~TraceWriter() {
    if (file_) std::fclose(file_);
}

bool TraceWriter::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
#ifdef _WIN32
    file_ = _wfopen(CodeConversion::utf82t(path).c_str(), L"ab");
#else
    file_ = std::fopen(path.c_str(), "ab");
#endif
    return file_ != nullptr;
}

void TraceWriter::Write(const char* dir, CShareMsg& msg) {
    if (!file_) return;
    WriteLine(FormatTraceLine(dir, msg));
}

void TraceWriter::WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace rezsvc
