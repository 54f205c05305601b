#include "HostCall.h"

#include <cstddef>

namespace {

#if defined(__i386__)

using Word = uint32_t;

// Pushes words[count-1] .. words[0] (so words[0] is the first argument), calls
// address, and puts the stack pointer back from esi, which both __stdcall and
// __cdecl callees preserve: a callee that removed its arguments and one that
// left them behave alike afterwards. The stack is 16-byte aligned at the call.
__attribute__((noinline)) void CallWithWords(uintptr_t address, const Word* words, size_t count) {
    Word n = static_cast<Word>(count);
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "leal (,%[n],4), %%eax\n\t"
        "subl %%eax, %%esp\n\t"
        "andl $-16, %%esp\n\t"
        "addl %%eax, %%esp\n\t"
        "1:\n\t"
        "testl %[n], %[n]\n\t"
        "jz 2f\n\t"
        "decl %[n]\n\t"
        "pushl (%[w],%[n],4)\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%[fn]\n\t"
        "movl %%esi, %%esp\n\t"
        : [n] "+c"(n)
        : [fn] "b"(address), [w] "D"(words)
        : "eax", "edx", "esi", "memory", "cc");
}

// A 64-bit argument takes two words, the low one first.
Word Low(uint64_t v) { return static_cast<Word>(v); }
Word High(uint64_t v) { return static_cast<Word>(v >> 32); }

#elif defined(__x86_64__) && !defined(_WIN32)

using Word = uint64_t;

// The native test flavour (System V): the first five integer arguments in
// rdi, rsi, rdx, rcx, r8. The call leaves this frame's red zone alone and is
// 16-byte aligned; r12 (callee-saved) keeps the stack pointer.
__attribute__((noinline)) void CallWithWords(uintptr_t address, const Word* words, size_t count) {
    Word w[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < count && i < 5; ++i) w[i] = words[i];
    register Word a0 asm("rdi") = w[0];
    register Word a1 asm("rsi") = w[1];
    register Word a2 asm("rdx") = w[2];
    register Word a3 asm("rcx") = w[3];
    register Word a4 asm("r8") = w[4];
    asm volatile(
        "movq %%rsp, %%r12\n\t"
        "subq $128, %%rsp\n\t"
        "andq $-16, %%rsp\n\t"
        "call *%[fn]\n\t"
        "movq %%r12, %%rsp\n\t"
        : "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3), "+r"(a4)
        : [fn] "r"(address)
        : "rax", "r9", "r10", "r11", "r12", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
          "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
          "xmm15");
}

#else
#error "host calls are implemented for i686 and x86-64 only"
#endif

template <size_t N>
void Call(uintptr_t address, const Word (&words)[N]) {
    CallWithWords(address, words, N);
}

}  // namespace

namespace hostcall {

#if defined(__i386__)

void Counts(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
            uint32_t count_3) {
    const Word words[] = {user_value, Low(count_1), High(count_1), Low(count_2), High(count_2), count_3};
    Call(address, words);
}

void Codes(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
           int32_t code_1, int32_t code_2) {
    const Word words[] = {user_value,   Low(count_1),
                          High(count_1), Low(count_2),
                          High(count_2), static_cast<Word>(code_1),
                          static_cast<Word>(code_2)};
    Call(address, words);
}

void Text(uintptr_t address, uintptr_t user_value, const char* text, int32_t kind) {
    const Word words[] = {user_value, reinterpret_cast<Word>(text), static_cast<Word>(kind)};
    Call(address, words);
}

#else

void Counts(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
            uint32_t count_3) {
    const Word words[] = {user_value, count_1, count_2, count_3};
    Call(address, words);
}

void Codes(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
           int32_t code_1, int32_t code_2) {
    const Word words[] = {user_value, count_1, count_2, static_cast<Word>(static_cast<int64_t>(code_1)),
                          static_cast<Word>(static_cast<int64_t>(code_2))};
    Call(address, words);
}

void Text(uintptr_t address, uintptr_t user_value, const char* text, int32_t kind) {
    const Word words[] = {user_value, reinterpret_cast<Word>(text),
                          static_cast<Word>(static_cast<int64_t>(kind))};
    Call(address, words);
}

#endif

void Restart(uintptr_t address, int32_t restart_kind) {
    const Word words[] = {static_cast<Word>(restart_kind)};
    Call(address, words);
}

}  // namespace hostcall
