// The fake's state and what is common to its concerns: reset, the message
// fields, the forced allocation failure and the ordered trace of calls.
#include "FakeState.h"

#include <new>

namespace {
const wchar_t* const kDefaultCommandLine = L"\"C:\\Host\\HostApp.exe\" --fake";
}  // namespace

namespace fake::detail {

rez::Mutex& StateMutex() {
    static rez::Mutex* mutex = new rez::Mutex;
    return *mutex;
}

State& S() {
    // The function-local static is built on the first call, so static initialisers in other files
    // can use the state whatever the order they run in.
    static State* state = new State;
    return *state;
}

// Hands out a reference without taking the lock; Reset writes through it with S().mutex held.
std::wstring& CommandLine() {
    static std::wstring* cmdline = new std::wstring(kDefaultCommandLine);
    return *cmdline;
}

// Throws bad_alloc when the test asked for it in function (once).
void MaybeThrowLocked(State& s, const char* function) {
    // The caller holds s.mutex. An empty throw_in means that no failure is requested.
    if (!s.settings.throw_in.empty() && s.settings.throw_in == function) {
        // Cleared before the throw, so a retry of the same function gets through.
        s.settings.throw_in.clear();
        throw std::bad_alloc();
    }
}

void RunChannelHook(const char* call) {
    std::function<void(const char*)> copy;
    {
        rez::MutexLock lock(StateMutex());
        copy = S().settings.channel_hook;
    }
    if (copy) copy(call);
}

void RunHook(std::function<void()> Settings::*hook) {
    std::function<void()> copy;
    {
        rez::MutexLock lock(StateMutex());
        copy = S().settings.*hook;
    }
    if (copy) copy();
}

}  // namespace fake::detail

using namespace fake::detail;

namespace fake {

void Reset() {
    State& s = S();
    rez::MutexLock lock(StateMutex());
    s.settings = Settings();
    s.records = Records();
    CommandLine() = kDefaultCommandLine;
    g_tick.store(0);
}

Field Str(const std::string& v) {
    Field f;
    f.kind = CShareMsg::kStr;
    f.str = v;
    return f;
}
Field WStr(const std::wstring& v) {
    Field f;
    f.kind = CShareMsg::kWStr;
    f.wstr = v;
    return f;
}
Field I32(int32_t v) {
    Field f;
    f.kind = CShareMsg::kI32;
    // Widened with its sign into the slot shared with kI64. Equality also compares kind, so I32(5)
    // differs from I64(5).
    f.i = v;
    return f;
}
Field U32(uint32_t v) {
    Field f;
    f.kind = CShareMsg::kU32;
    f.u = v;
    return f;
}
Field I64(int64_t v) {
    Field f;
    f.kind = CShareMsg::kI64;
    f.i = v;
    return f;
}
Field U64(uint64_t v) {
    Field f;
    f.kind = CShareMsg::kU64;
    f.u = v;
    return f;
}

std::string Describe(const Field& f) {
    switch (f.kind) {
        case CShareMsg::kStr: return "str \"" + f.str + "\"";
        case CShareMsg::kWStr: return "wstr \"" + CodeConversion::t2utf8(f.wstr) + "\"";
        case CShareMsg::kI32: return "i32 " + std::to_string(f.i);
        case CShareMsg::kU32: return "u32 " + std::to_string(f.u);
        case CShareMsg::kI64: return "i64 " + std::to_string(f.i);
        case CShareMsg::kU64: return "u64 " + std::to_string(f.u);
        default: return "none";
    }
}

// Id 7 with I32(-1) and Str("a") gives: id 7 { i32 -1; str "a"; }. Without fields it gives: id 7 {
// }.
std::string Describe(const Message& m) {
    std::string out = "id " + std::to_string(m.id) + " {";
    for (const Field& f : m.fields) out += " " + Describe(f) + ";";
    return out + " }";
}

Message Decode(const CShareMsg& source) {
    // Reading moves the message's read position, so a rewound copy is read and the const source
    // keeps its own.
    CShareMsg msg = source;
    msg.Rewind();
    Message out;
    out.id = msg.id;
    for (;;) {
        Field f;
        f.kind = msg.NextKind();
        bool ok = false;
        switch (f.kind) {
            case CShareMsg::kStr: ok = msg.ReadStrAssign(f.str); break;
            case CShareMsg::kWStr: ok = msg.ReadWStrAssign(f.wstr); break;
            case CShareMsg::kI32: {
                int32_t v = 0;
                ok = msg.ReadInt(v);
                f.i = v;
                break;
            }
            case CShareMsg::kU32: {
                uint32_t v = 0;
                ok = msg.ReadUint(v);
                f.u = v;
                break;
            }
            case CShareMsg::kI64: {
                int64_t v = 0;
                ok = msg.ReadInt64(v);
                f.i = v;
                break;
            }
            case CShareMsg::kU64: {
                uint64_t v = 0;
                ok = msg.ReadUint64(v);
                f.u = v;
                break;
            }
            default: break;
        }
        // Ends at the first kind without a case above or the first failed read; the fields read so
        // far are kept and no error is reported.
        if (!ok) break;
        out.fields.push_back(f);
    }
    return out;
}

CShareMsg Encode(const Message& m) {
    CShareMsg msg;
    msg.id = m.id;
    for (const Field& f : m.fields) {
        switch (f.kind) {
            case CShareMsg::kStr: msg.WriteString(f.str); break;
            case CShareMsg::kWStr: msg.WriteWStr(f.wstr); break;
            // Fields made by I32 and U32 fit; a larger value set by hand loses its upper half, so
            // 2^32 + 5 as kU32 is written as 5.
            case CShareMsg::kI32: msg.WriteInt(static_cast<int32_t>(f.i)); break;
            case CShareMsg::kU32: msg.WriteUint(static_cast<uint32_t>(f.u)); break;
            case CShareMsg::kI64: msg.WriteInt64(f.i); break;
            case CShareMsg::kU64: msg.WriteUint64(f.u); break;
            // A kNone field writes nothing, so it is absent after Decode.
            default: break;
        }
    }
    return msg;
}

// There is one slot: a second request replaces one that has not yet thrown.
void ThrowBadAllocOnce(const std::string& function) { FAKE_SET(settings.throw_in, function); }

void Trace(const std::string& event) {
    rez::MutexLock lock(StateMutex());
    S().records.events.push_back(event);
}
std::vector<std::string> Events() { FAKE_GET(records.events); }

}  // namespace fake
