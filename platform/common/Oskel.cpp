// The portable part of the core library: log arguments and log formatting,
// the process-wide lock, the value tree and the UTF-8 conversions. The rest
// (logger, timer, ANSI conversion) is per platform.
#include "oskel/Oskel.h"

#include <mutex>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Log arguments and formatting.

int64_t CQVOBJ::AsInt() const {
    switch (type_) {
        case kInt: return i_;
        case kUint:
        case kUlong:
        case kPointer: return static_cast<int64_t>(u_);
        default: return 0;
    }
}

uint64_t CQVOBJ::AsUint() const {
    switch (type_) {
        case kInt: return static_cast<uint32_t>(i_);  // the 32-bit pattern, as printf shows it
        case kUint:
        case kUlong:
        case kPointer: return u_;
        default: return 0;
    }
}

namespace {

std::wstring Decimal(uint64_t v) {
    wchar_t buf[24];
    size_t n = 0;
    do {
        buf[n++] = static_cast<wchar_t>(L'0' + v % 10);
        v /= 10;
    } while (v);
    std::wstring out;
    while (n) out.push_back(buf[--n]);
    return out;
}

std::wstring SignedDecimal(int64_t v) {
    if (v >= 0) return Decimal(static_cast<uint64_t>(v));
    // Negating through unsigned arithmetic keeps INT64_MIN defined.
    return L"-" + Decimal(0 - static_cast<uint64_t>(v));
}

std::wstring Hex(uint64_t v) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    wchar_t buf[20];
    size_t n = 0;
    do {
        buf[n++] = kDigits[v & 0xF];
        v >>= 4;
    } while (v);
    std::wstring out;
    while (n) out.push_back(buf[--n]);
    return out;
}

// One argument for one conversion. A number under %s shows as a number; a
// text under a number's conversion shows as the text.
std::wstring Render(wchar_t conversion, const CQVOBJ* arg) {
    if (!arg) return std::wstring();
    const CQVOBJ::Type type = arg->type();
    if (type == CQVOBJ::kEmpty) return std::wstring();
    if (type == CQVOBJ::kWText) return arg->AsText();
    switch (conversion) {
        case L'x': return Hex(arg->AsUint());
        case L'u': return Decimal(arg->AsUint());
        default:  // %d and %s
            return type == CQVOBJ::kInt ? SignedDecimal(arg->AsInt()) : Decimal(arg->AsUint());
    }
}

}  // namespace

std::wstring FormatLogMessage(const std::wstring& format, const CQVOBJ* const args[9]) {
    std::wstring out;
    out.reserve(format.size() + 16);
    size_t next_arg = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const wchar_t c = format[i];
        if (c != L'%' || i + 1 == format.size()) {
            out.push_back(c);  // a trailing '%' stays as written
            continue;
        }
        const wchar_t conv = format[i + 1];
        if (conv == L'%') {
            out.push_back(L'%');
            ++i;
        } else if (conv == L's' || conv == L'd' || conv == L'u' || conv == L'x') {
            const CQVOBJ* arg = (args && next_arg < 9) ? args[next_arg] : nullptr;
            ++next_arg;
            out += Render(conv, arg);
            ++i;
        } else {
            out.push_back(c);  // an unknown conversion is copied as text
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The process-wide lock. Recursive: a singleton's constructor may itself use
// another singleton (the agent logs while it is being created), and both
// creations take this lock on the same thread. Never destroyed, so that a
// static destructor running late can still take it.

namespace {
std::recursive_mutex& ProcessMutex() {
    static std::recursive_mutex* mutex = new std::recursive_mutex;
    return *mutex;
}
}  // namespace

void GlobalMutex::Lock() { ProcessMutex().lock(); }
void GlobalMutex::Unlock() { ProcessMutex().unlock(); }
GlobalMutex g_global_mutex;

void GlobalMutexLock() { g_global_mutex.Lock(); }
void GlobalMutexUnLock() { g_global_mutex.Unlock(); }

// ---------------------------------------------------------------------------
// Value tree. Members are held behind pointers so that a reference returned
// by operator[] stays valid while further members are added.

struct ProtoValue::Members {
    std::vector<std::pair<std::wstring, std::unique_ptr<ProtoValue>>> items;
};

ProtoValue::ProtoValue(ValueType type) : type_(type) {
    if (type_ != kNull && type_ != kInt && type_ != kString && type_ != kObject) type_ = kNull;
}
ProtoValue::ProtoValue(int value) : type_(kInt), int_(value) {}
ProtoValue::ProtoValue(int64_t value) : type_(kInt), int_(value) {}
ProtoValue::ProtoValue(const std::wstring& value) : type_(kString), str_(value) {}

ProtoValue::ProtoValue(const ProtoValue& other)
    : type_(other.type_), int_(other.int_), str_(other.str_) {
    if (other.members_) {
        members_.reset(new Members);
        members_->items.reserve(other.members_->items.size());
        for (const auto& item : other.members_->items)
            members_->items.emplace_back(item.first, std::make_unique<ProtoValue>(*item.second));
    }
}

ProtoValue& ProtoValue::operator=(const ProtoValue& other) {
    if (this != &other) {
        ProtoValue copy(other);  // also safe when other is one of our members
        type_ = copy.type_;
        int_ = copy.int_;
        str_ = std::move(copy.str_);
        members_ = std::move(copy.members_);
    }
    return *this;
}

ProtoValue::ProtoValue(ProtoValue&& other) noexcept = default;
ProtoValue& ProtoValue::operator=(ProtoValue&& other) noexcept = default;
ProtoValue::~ProtoValue() = default;

// A scalar indexed by key becomes an object, as a null does: the caller asked
// for a member, and a value that silently ignores member writes would lose them.
ProtoValue& ProtoValue::operator[](const std::wstring& key) {
    if (type_ != kObject) {
        type_ = kObject;
        int_ = 0;
        str_.clear();
    }
    if (!members_) members_.reset(new Members);
    for (auto& item : members_->items)
        if (item.first == key) return *item.second;
    members_->items.emplace_back(key, std::make_unique<ProtoValue>());
    return *members_->items.back().second;
}

size_t ProtoValue::MemberCount() const { return members_ ? members_->items.size() : 0; }

const std::wstring& ProtoValue::MemberKey(size_t i) const {
    static const std::wstring kNone;
    return i < MemberCount() ? members_->items[i].first : kNone;
}

const ProtoValue& ProtoValue::MemberValue(size_t i) const {
    static const ProtoValue kNone;
    return i < MemberCount() ? *members_->items[i].second : kNone;
}

// ---------------------------------------------------------------------------
// UTF-8 <-> wide. Wide texts are UTF-16 where wchar_t has 16 bits (Windows)
// and UTF-32 where it has 32.

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

void AppendWide(std::wstring& out, uint32_t cp) {
    if (sizeof(wchar_t) == 2 && cp > 0xFFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 (or UTF-32 where wchar_t is 32 bits) to UTF-8 one unit at a time,
// a high surrogate held until the next unit says whether it pairs: fed a
// text's units in order and finished, it writes what t2utf8 returns for the
// whole text, whatever pieces the text came in.
class Utf8Writer {
public:
    explicit Utf8Writer(std::string& out) : out_(out) {}
    void Put(wchar_t unit) {
        uint32_t c = std::char_traits<wchar_t>::to_int_type(unit);
        if (sizeof(wchar_t) == 2) c &= 0xFFFF;
        if (high_) {
            const uint32_t high = high_;
            high_ = 0;
            if (c >= 0xDC00 && c <= 0xDFFF) {
                AppendUtf8(out_, 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
                return;
            }
            AppendUtf8(out_, kReplacement);
        }
        if (c < 0x80) {
            out_.push_back(static_cast<char>(c));
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            high_ = c;
        } else {
            AppendUtf8(out_, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? kReplacement : c);
        }
    }
    // Ends the text: a high surrogate still held was alone.
    void Finish() {
        if (high_) AppendUtf8(out_, kReplacement);
        high_ = 0;
    }

private:
    std::string& out_;
    uint32_t high_ = 0;
};

}  // namespace

// Strict UTF-8: overlong forms, surrogates, values past U+10FFFF, stray
// continuation bytes and cut sequences each give one U+FFFD per maximal
// invalid subpart (the usual practice), never a read past the end.
std::wstring CodeConversion::utf82t(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b0 = static_cast<uint8_t>(text[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            AppendWide(out, kReplacement);
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const uint8_t b = static_cast<uint8_t>(text[i + k]);
            const uint8_t min = k == 1 ? lo : 0x80;
            const uint8_t max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k == len) {
            AppendWide(out, cp);
        } else {
            AppendWide(out, kReplacement);
        }
        i += k;
    }
    return out;
}

std::string CodeConversion::t2utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    AppendUtf8Text(out, text.data(), text.size());
    return out;
}

void AppendUtf8Text(std::string& out, const wchar_t* text, size_t size) {
    Utf8Writer writer(out);
    for (size_t i = 0; i < size; ++i) writer.Put(text[i]);
    writer.Finish();
}

namespace {

// Digits of v in base 10 or 16 straight into out.
void AppendDigits(std::string& out, uint64_t v, unsigned base) {
    static const char kDigits[] = "0123456789abcdef";
    char buf[24];
    size_t n = 0;
    do {
        buf[n++] = kDigits[v % base];
        v /= base;
    } while (v);
    while (n) out.push_back(buf[--n]);
}

// A text unit of a log message: line breaks become spaces.
void PutLineUnit(Utf8Writer& writer, wchar_t c) { writer.Put(c == L'\r' || c == L'\n' ? L' ' : c); }

}  // namespace

// The same walk as FormatLogMessage with Render's rules, written as it goes
// instead of through wide strings: a log line is made on a library thread
// for every notification.
void AppendLogMessageUtf8(std::string& out, const std::wstring& format,
                          const CQVOBJ* const args[9]) {
    Utf8Writer writer(out);
    size_t next_arg = 0;
    const size_t n = format.size();
    for (size_t i = 0; i < n; ++i) {
        const wchar_t c = format[i];
        if (c != L'%' || i + 1 == n) {
            PutLineUnit(writer, c);
            continue;
        }
        const wchar_t conv = format[i + 1];
        if (conv == L'%') {
            writer.Put(L'%');
            ++i;
            continue;
        }
        if (conv != L's' && conv != L'd' && conv != L'u' && conv != L'x') {
            writer.Put(c);
            continue;
        }
        ++i;
        const CQVOBJ* arg = (args && next_arg < 9) ? args[next_arg] : nullptr;
        ++next_arg;
        if (!arg || arg->type() == CQVOBJ::kEmpty) continue;
        if (arg->type() == CQVOBJ::kWText) {
            for (wchar_t t : arg->AsText()) PutLineUnit(writer, t);
            continue;
        }
        writer.Finish();  // digits follow: a held surrogate was alone
        if (conv == L'x') {
            AppendDigits(out, arg->AsUint(), 16);
        } else if (conv == L'u' || arg->type() != CQVOBJ::kInt) {
            AppendDigits(out, arg->AsUint(), 10);
        } else {
            const int64_t v = arg->AsInt();
            if (v < 0) out.push_back('-');
            // Negating through unsigned arithmetic keeps INT64_MIN defined.
            AppendDigits(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 10);
        }
    }
    writer.Finish();
}
