// A strict check that a text is exactly one JSON object (RFC 8259): strings
// of valid UTF-8 with no raw control character, escapes and numbers as the
// grammar has them, nothing before or after. For the fuzz targets that check
// every line a writer makes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace jsoncheck {

// Recursive descent over one text with a single cursor, i_, that the parsing methods share and
// only move forward. OneObject starts at Value, which picks a rule by the next character;
// Composite calls back into Value for nested items. A false return passes straight up with the
// cursor left where parsing stopped, so an instance serves for one check.
class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}
    bool OneObject() {
        Blank();
        // Peek leaves the brace for Composite to consume, and turns away a top-level array or
        // scalar that Value would accept.
        if (!Peek('{') || !Value(0)) return false;
        Blank();
        return i_ == s_.size();
    }

private:
    bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool Eat(char c) {
        if (!Peek(c)) return false;
        ++i_;
        return true;
    }
    void Blank() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool Word(const char* w) {
        for (; *w; ++w)
            if (!Eat(*w)) return false;
        return true;
    }
    bool Value(int depth) {
        // Bounds the recursion and so the stack: the outermost object is depth 0, and a container
        // at depth 64 passes only if empty, since its items would be at 65.
        if (depth > 64) return false;
        Blank();
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '{': return Composite(depth, '{', '}', true);
            case '[': return Composite(depth, '[', ']', false);
            case '"': return String();
            case 't': return Word("true");
            case 'f': return Word("false");
            case 'n': return Word("null");
            // Any other character lands here too and fails in Digits.
            default: return Number();
        }
    }
    bool Composite(int depth, char open, char close, bool members) {
        Eat(open);
        Blank();
        if (Eat(close)) return true;
        for (;;) {
            Blank();
            if (members) {
                if (!String()) return false;
                Blank();
                if (!Eat(':')) return false;
            }
            if (!Value(depth + 1)) return false;
            Blank();
            if (Eat(close)) return true;
            // After a comma the loop demands another item, so "[1,]" fails: Value meets ']' and
            // Number finds no digit.
            if (!Eat(',')) return false;
        }
    }
    static bool Hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool String() {
        if (!Eat('"')) return false;
        while (i_ < s_.size()) {
            // Unsigned, because with a signed char bytes from 0x80 up would be negative and fail
            // the control check below.
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') return ++i_, true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k)
                        if (i_ >= s_.size() || !Hex(s_[i_++])) return false;
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
                continue;
            }
            if (!Utf8()) return false;
        }
        return false;
    }
    // One UTF-8 sequence, shortest form, no surrogate, at most U+10FFFF.
    bool Utf8() {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        int n = 0;
        uint32_t cp = 0;
        if (c < 0x80) return ++i_, true;
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
        else return false;
        // The last continuation byte, at i_ + n, must lie inside the text before the loop reads
        // it.
        if (i_ + n >= s_.size()) return false;
        for (int k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s_[i_ + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // Two-byte overlong forms are already excluded by the 0xC2 lower bound. E2 82 AC gives
        // 0x2, 0x82, then 0x20AC and passes; E0 80 80 gives 0 and fails.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i_ += n + 1;
        return true;
    }
    bool Digits() {
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    bool Number() {
        Eat('-');
        // A leading zero stands alone: in "01" the 1 is left unread, and the caller fails on it.
        if (Eat('0')) {
        } else if (!Digits()) {
            return false;
        }
        if (Eat('.') && !Digits()) return false;
        if (Peek('e') || Peek('E')) {
            ++i_;
            // At most one sign is taken, so "1e+-5" fails in Digits.
            if (!Eat('+')) Eat('-');
            if (!Digits()) return false;
        }
        return true;
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string& s_;
    size_t i_ = 0;
};

inline bool IsOneObject(const std::string& text) { return Parser(text).OneObject(); }

}  // namespace jsoncheck
