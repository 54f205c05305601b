// The host-call guard with every pair of callee shape and notification shape:
// a notification may name a host function of another shape, and the callee
// (built without optimisation) writes all of its own parameters. Afterwards
// the caller's callee-saved registers, its stack pointer and a guard block on
// its stack must be as they were, the callee must have run with the named
// shape's arguments, and a callee larger than the named shape must see zeros
// past the arguments that were named.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "HostCall.h"
#include "HostCallCallees.h"

// Calls invoke(arg) with known values in every callee-saved register and a
// guard block on the stack just above the call; returns a bit per damage
// found afterwards: 1..0x80 a register (by its place in the list below),
// 0x100 the stack pointer, 0x200 the guard block.
extern "C" unsigned rez_checked_invoke(void (*invoke)(void*), void* arg) asm("rez_checked_invoke");

#if defined(__i386__)
// ebx esi edi ebp
asm(R"(
    .text
    .globl rez_checked_invoke
rez_checked_invoke:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl $8, %ecx
1:  pushl $0x5AFEC0DE
    decl %ecx
    jnz 1b
    movl 52(%esp), %eax
    movl 56(%esp), %edx
    movl %esp, rez_saved_sp
    movl $0x11111111, %ebx
    movl $0x22222222, %esi
    movl $0x33333333, %edi
    movl $0x44444444, %ebp
    pushl %edx
    call *%eax
    addl $4, %esp
    xorl %eax, %eax
    cmpl $0x11111111, %ebx
    je 2f
    orl $1, %eax
2:  cmpl $0x22222222, %esi
    je 3f
    orl $2, %eax
3:  cmpl $0x33333333, %edi
    je 4f
    orl $4, %eax
4:  cmpl $0x44444444, %ebp
    je 5f
    orl $8, %eax
5:  cmpl rez_saved_sp, %esp
    je 6f
    orl $0x100, %eax
    movl rez_saved_sp, %esp
6:  movl $8, %ecx
7:  cmpl $0x5AFEC0DE, -4(%esp,%ecx,4)
    je 8f
    orl $0x200, %eax
8:  decl %ecx
    jnz 7b
    addl $32, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .data
    .p2align 2
rez_saved_sp:
    .long 0
    .text
)");
#elif defined(__x86_64__)
// rbx rbp r12 r13 r14 r15, and on Windows rsi rdi too.
#if defined(_WIN32)
#define REZ_ARG0 "%rcx"
#define REZ_ARG1 "%rdx"
#define REZ_WIN64_ONLY(x) x
#else
#define REZ_ARG0 "%rdi"
#define REZ_ARG1 "%rsi"
#define REZ_WIN64_ONLY(x)
#endif
#define REZ_CHECK(reg, value, bit, label) \
    "    movabsq $" value                 \
    ", %r11\n"                            \
    "    cmpq %r11, " reg                 \
    "\n"                                  \
    "    je " label                       \
    "f\n"                                 \
    "    orl $" bit ", %eax\n" label ":\n"
asm("    .text\n"
    "    .globl rez_checked_invoke\n"
    "rez_checked_invoke:\n"
    "    movq " REZ_ARG0 ", %rax\n"
    "    movq " REZ_ARG1 ", %r10\n"
    "    pushq %rbp\n    pushq %rbx\n    pushq %rsi\n    pushq %rdi\n"
    "    pushq %r12\n    pushq %r13\n    pushq %r14\n    pushq %r15\n"
    "    movl $8, %ecx\n"
    "1:  pushq $0x5AFEC0DE\n"
    "    decl %ecx\n"
    "    jnz 1b\n"
    "    subq $40, %rsp\n"  // shadow space, and the stack 16-byte aligned at the call
    "    movq %rsp, rez_saved_sp(%rip)\n"
    "    movq %r10, " REZ_ARG0 "\n"
    "    movabsq $0x1111111111111111, %rbx\n"
    "    movabsq $0x2222222222222222, %rbp\n"
    "    movabsq $0x3333333333333333, %r12\n"
    "    movabsq $0x4444444444444444, %r13\n"
    "    movabsq $0x5555555555555555, %r14\n"
    "    movabsq $0x6666666666666666, %r15\n"
    REZ_WIN64_ONLY("    movabsq $0x7777777777777777, %rsi\n"
                   "    movabsq $0x7878787878787878, %rdi\n")
    "    call *%rax\n"
    "    xorl %eax, %eax\n"
    REZ_CHECK("%rbx", "0x1111111111111111", "1", "2")
    REZ_CHECK("%rbp", "0x2222222222222222", "2", "3")
    REZ_CHECK("%r12", "0x3333333333333333", "4", "4")
    REZ_CHECK("%r13", "0x4444444444444444", "8", "5")
    REZ_CHECK("%r14", "0x5555555555555555", "16", "6")
    REZ_CHECK("%r15", "0x6666666666666666", "32", "7")
    REZ_WIN64_ONLY(REZ_CHECK("%rsi", "0x7777777777777777", "64", "8")
                   REZ_CHECK("%rdi", "0x7878787878787878", "128", "9"))
    "    cmpq rez_saved_sp(%rip), %rsp\n"
    "    je 10f\n"
    "    orl $0x100, %eax\n"
    "    movq rez_saved_sp(%rip), %rsp\n"
    "10: addq $40, %rsp\n"
    "    movl $8, %ecx\n"
    "11: cmpq $0x5AFEC0DE, -8(%rsp,%rcx,8)\n"
    "    je 12f\n"
    "    orl $0x200, %eax\n"
    "12: decl %ecx\n"
    "    jnz 11b\n"
    "    addq $64, %rsp\n"
    "    popq %r15\n    popq %r14\n    popq %r13\n    popq %r12\n"
    "    popq %rdi\n    popq %rsi\n    popq %rbx\n    popq %rbp\n"
    "    ret\n"
    "    .data\n"
    "    .p2align 3\n"
    "rez_saved_sp:\n"
    "    .quad 0\n"
    "    .text\n");
#endif

namespace {

using namespace hostcall_test;

struct Callee {
    const char* name;
    int shape;
    uintptr_t address;
    int params;  // parameters in order, the first counted
};

const Callee kCallees[] = {
    {"counts", kCounts, reinterpret_cast<uintptr_t>(&CountsCallee), 4},
    {"codes", kCodes, reinterpret_cast<uintptr_t>(&CodesCallee), 5},
    {"text", kText, reinterpret_cast<uintptr_t>(&TextCallee), 3},
    {"restart", kRestart, reinterpret_cast<uintptr_t>(&RestartCallee), 1},
};

const char kSampleText[] = "shape";

// One named shape: its call, the parameters it names, and what a callee of
// that same shape must receive after its first parameter.
struct Named {
    const char* name;
    int shape;
    int params;
    void (*call)(uintptr_t address);
    uint64_t first;
    uint64_t rest[4];
};

// clang-format off
const Named kNamed[] = {
    {"counts", kCounts, 4, [](uintptr_t a) { hostcall::Counts(a, 0x7001, 0x100000002ull, 3, 4); }, 0x7001,
     {0x100000002ull, 3, 4, 0}},
    {"codes", kCodes, 5, [](uintptr_t a) { hostcall::Codes(a, 0x7002, 100, 0x200000000ull, 7, -1); }, 0x7002,
     {100, 0x200000000ull, 7, ~uint64_t{0}}},
    {"text", kText, 3, [](uintptr_t a) { hostcall::Text(a, 0x7003, kSampleText, 2); }, 0x7003,
     {reinterpret_cast<uintptr_t>(kSampleText), 2, 0, 0}},
    {"restart", kRestart, 1, [](uintptr_t a) { hostcall::Restart(a, 1); }, 1, {0, 0, 0, 0}},
};
// clang-format on

struct Invocation {
    const Named* named;
    uintptr_t address;
};

void Invoke(void* arg) {
    const Invocation* i = static_cast<const Invocation*>(arg);
    i->named->call(i->address);
}

TEST(HostCall, EveryCalleeShapeUnderEveryNamedShapeLeavesTheCallerIntact) {
    for (const Named& named : kNamed) {
        for (const Callee& callee : kCallees) {
            SCOPED_TRACE(std::string(named.name) + " notification to a " + callee.name + " callee");
            g_seen = Seen{};
            Invocation invocation{&named, callee.address};
            EXPECT_EQ(rez_checked_invoke(&Invoke, &invocation), 0u) << "registers or stack damaged";
            EXPECT_EQ(g_seen.shape, callee.shape) << "the callee did not run";
            if (g_seen.shape != callee.shape) continue;  // nothing it saw to check
            EXPECT_NE(g_seen.scribbled, 0u);
            // The first parameter is the same word in every shape (the
            // restart kind is an int).
            if (callee.shape == kRestart || named.shape == kRestart) {
                EXPECT_EQ(static_cast<uint32_t>(g_seen.first), static_cast<uint32_t>(named.first));
            } else {
                EXPECT_EQ(g_seen.first, named.first);
            }
            if (callee.shape == named.shape) {
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(g_seen.rest[k], named.rest[k]) << "parameter " << k + 2;
            } else if (callee.params > named.params) {
                // Its last parameter lies past every named argument: zero.
                EXPECT_EQ(g_seen.rest[callee.params - 2], 0u);
            }
        }
    }
}

}  // namespace
