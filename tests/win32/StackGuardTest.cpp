// The stack protector's guard is seeded before main: a guard left at its
// start value would be known to every attacker.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" uintptr_t __stack_chk_guard;

namespace {

TEST(StackGuard, IsSeededBeforeMain) {
    const uintptr_t start =
        static_cast<uintptr_t>(0x2B992DDFA232ull);  // StackGuard.cpp's value before the seed
    EXPECT_NE(__stack_chk_guard, start);
    EXPECT_NE(__stack_chk_guard, uintptr_t{0});
}

}  // namespace
