/*
 * Turns script text into messages ready to send. ParseScript cuts the text into lines and
 * SplitArgs cuts a line into tokens: the first two become time and id, and AddField appends the
 * rest to the message in written order. Entries gather in a local list that replaces the caller's
 * only on success, so a failed parse leaves the caller's list as it was.
 */
#include "Script.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Options.h"
#include "oskel/Oskel.h"

namespace rezsvc {

namespace {

bool ParseUnsigned(const std::string& t, uint64_t max, uint64_t& v) {
    // strtoull itself accepts a sign and wraps: "-1" would come back as 2^64 - 1 with no error.
    if (t.empty() || t[0] == '-' || t[0] == '+' || t[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 picks the base from the prefix: 0x10 is 16, and a leading zero means octal, so 010 is
    // 8.
    const unsigned long long r = std::strtoull(t.c_str(), &end, 0);
    // errno reports overflow, and *end a leftover such as the x of 12x; v is untouched on failure.
    if (errno || *end || r > max) return false;
    v = r;
    return true;
}

bool ParseSigned(const std::string& t, int64_t min, int64_t max, int64_t& v) {
    if (t.empty() || t[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const long long r = std::strtoll(t.c_str(), &end, 0);
    if (errno || *end || r < min || r > max) return false;
    v = r;
    return true;
}

bool ParseHexBytes(const std::string& t, std::string& out) {
    // Two digits make a byte, so an odd length fails; an empty text passes and gives no bytes.
    if (t.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < t.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nib(t[i]), lo = nib(t[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

bool AddField(const std::string& token, CShareMsg& msg, std::string& why) {
    // The first colon ends the kind, so str:a:b carries the text a:b.
    const size_t colon = token.find(':');
    if (colon == std::string::npos) {
        why = "field '" + token + "' has no kind (kind:value)";
        return false;
    }
    const std::string kind = token.substr(0, colon), value = token.substr(colon + 1);
    bool ok = false;
    uint64_t u = 0;
    int64_t s = 0;
    if (kind == "u64") {
        ok = ParseUnsigned(value, UINT64_MAX, u) && msg.WriteUint64(u);
    } else if (kind == "u32") {
        ok = ParseUnsigned(value, UINT32_MAX, u) && msg.WriteUint(static_cast<uint32_t>(u));
    } else if (kind == "i64") {
        ok = ParseSigned(value, INT64_MIN, INT64_MAX, s) && msg.WriteInt64(s);
    } else if (kind == "i32") {
        ok = ParseSigned(value, INT32_MIN, INT32_MAX, s) && msg.WriteInt(static_cast<int32_t>(s));
    } else if (kind == "str") {
        ok = msg.WriteString(value);
    } else if (kind == "strhex") {
        std::string bytes;
        ok = ParseHexBytes(value, bytes) && msg.WriteString(bytes);
    } else if (kind == "wstr") {
        ok = msg.WriteWStr(CodeConversion::utf82t(value));
    } else {
        why = "unknown field kind '" + kind + "'";
        return false;
    }
    if (!ok) why = "bad " + kind + " value '" + value + "'";
    return ok;
}

}  // namespace

bool ParseScript(const std::string& text, std::vector<ScriptEntry>& entries, std::string& error) {
    std::vector<ScriptEntry> parsed;
    size_t line_no = 0, pos = 0;
    // With <=, an empty text or a final newline yields one more empty line, which is skipped; the
    // last line sets pos to size + 1 and ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        const std::vector<std::string> tokens = SplitArgs(line);
        if (tokens.empty() || (!tokens[0].empty() && tokens[0][0] == '#')) continue;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        };
        if (tokens.size() < 2) return fail("needs a time and an id");
        ScriptEntry e;
        uint64_t v = 0;
        if (!ParseUnsigned(tokens[0], UINT32_MAX, v)) return fail("bad time '" + tokens[0] + "'");
        e.at_ms = static_cast<uint32_t>(v);
        if (!ParseUnsigned(tokens[1], UINT32_MAX, v)) return fail("bad id '" + tokens[1] + "'");
        e.msg.id = static_cast<uint32_t>(v);
        std::string why;
        for (size_t i = 2; i < tokens.size(); ++i)
            if (!AddField(tokens[i], e.msg, why)) return fail(why);
        parsed.push_back(std::move(e));
    }
    // The player walks the list once and sleeps until each time in turn: with 500 before 100, the
    // second would go out late.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const ScriptEntry& a, const ScriptEntry& b) { return a.at_ms < b.at_ms; });
    entries = std::move(parsed);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
#ifdef _WIN32
    std::FILE* f = _wfopen(CodeConversion::utf82t(path).c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) return false;
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fread returns 0 at the end and on an error alike; ferror tells them apart and needs f still
    // open.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace rezsvc
