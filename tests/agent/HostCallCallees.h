// Host functions of every shape that write their parameters (built without
// optimisation), for the host-call tests.
#pragma once
#include <cstdint>

#include "REZidodoraAdapter.h"

namespace hostcall_test {

enum Shape { kNone, kCounts, kCodes, kText, kRestart };

// What the last callee received: its shape, its first parameter, the rest in
// order (zero-filled past its own).
struct Seen {
    int shape = kNone;
    uint64_t first = 0;
    uint64_t rest[4] = {0, 0, 0, 0};
    uint64_t scribbled = 0;
};
extern Seen g_seen;

void REZ_STDCALL CountsCallee(uintptr_t user, uint64_t a, uint64_t b, uint32_t c);
void REZ_STDCALL CodesCallee(uintptr_t user, uint64_t a, uint64_t b, int32_t code_1,
                             int32_t code_2);
void REZ_STDCALL TextCallee(uintptr_t user, const char* text, int32_t kind);
void REZ_STDCALL RestartCallee(int kind);

}  // namespace hostcall_test
