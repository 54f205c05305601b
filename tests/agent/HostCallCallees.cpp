// Host functions of every shape that write their own parameters, as code
// built without optimisation does (this file is compiled with -O0, and each
// function is optnone as well): each records what it received, then
// overwrites every parameter in place.
#include "HostCallCallees.h"

namespace hostcall_test {

Seen g_seen;

namespace {
constexpr uint32_t kScribble = 0x47474747u;
}

__attribute__((optnone, noinline)) void REZ_STDCALL CountsCallee(uintptr_t user, uint64_t a,
                                                                 uint64_t b, uint32_t c) {
    g_seen = Seen{kCounts, user, {a, b, c, 0}};
    user = kScribble;
    a = kScribble;
    b = kScribble;
    c = kScribble;
    g_seen.scribbled = user + a + b + c;
}

__attribute__((optnone, noinline)) void REZ_STDCALL CodesCallee(uintptr_t user, uint64_t a,
                                                                uint64_t b, int32_t code_1,
                                                                int32_t code_2) {
    g_seen = Seen{kCodes,
                  user,
                  {a, b, static_cast<uint64_t>(static_cast<int64_t>(code_1)),
                   static_cast<uint64_t>(static_cast<int64_t>(code_2))}};
    user = kScribble;
    a = kScribble;
    b = kScribble;
    code_1 = static_cast<int32_t>(kScribble);
    code_2 = static_cast<int32_t>(kScribble);
    g_seen.scribbled = user + a + b + static_cast<uint64_t>(code_1) + static_cast<uint64_t>(code_2);
}

__attribute__((optnone, noinline)) void REZ_STDCALL TextCallee(uintptr_t user, const char* text,
                                                               int32_t kind) {
    g_seen = Seen{kText,
                  user,
                  {reinterpret_cast<uintptr_t>(text),
                   static_cast<uint64_t>(static_cast<int64_t>(kind)), 0, 0}};
    user = kScribble;
    text = reinterpret_cast<const char*>(static_cast<uintptr_t>(kScribble));
    kind = static_cast<int32_t>(kScribble);
    g_seen.scribbled = user + reinterpret_cast<uintptr_t>(text) + static_cast<uint64_t>(kind);
}

__attribute__((optnone, noinline)) void REZ_STDCALL RestartCallee(int kind) {
    g_seen = Seen{kRestart, static_cast<uintptr_t>(static_cast<intptr_t>(kind)), {0, 0, 0, 0}};
    kind = static_cast<int>(kScribble);
    g_seen.scribbled = static_cast<uint64_t>(kind);
}

}  // namespace hostcall_test
