// Millisecond ticks of a 32-bit clock that wraps (GetTickCount on Win32):
// compared only through unsigned subtraction, so that the wrap is harmless.
#pragma once
#include <cstdint>

namespace pontil {

// Milliseconds from now until deadline, 0 once passed.
inline uint32_t TicksLeft(uint32_t deadline, uint32_t now) {
    const uint32_t left = deadline - now;
    return static_cast<int32_t>(left) > 0 ? left : 0;
}

}  // namespace pontil
