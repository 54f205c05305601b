#include "HostCall.h"

#include <cstddef>

namespace {

#if defined(__i386__)

using Word = uint32_t;

// Every call passes this many words, the codes shape's (the largest): the
// named shape's arguments first, zeros after them. A callee of any shape then
// finds all of its parameters inside what was pushed, so one that writes its
// parameters (as code built without optimisation does) writes only there,
// whichever shape the notification named.
constexpr size_t kWords = 7;

// Pushes words[kWords-1] .. words[0] (so words[0] is the first argument),
// calls address, and puts the stack pointer back from esi, which both
// __stdcall and __cdecl callees preserve: a callee that removed its arguments
// (of whatever shape) and one that left them behave alike afterwards. The
// stack is 16-byte aligned at the call.
__attribute__((noinline)) void CallWithWords(uintptr_t address, const Word* words) {
    Word n = static_cast<Word>(kWords);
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

#elif defined(__x86_64__)

using Word = uint64_t;

// x86-64 has one calling convention per system (Windows x64; System V for
// the native test flavour), in which the caller removes the arguments and
// the integer arguments go by position whatever the callee's declared types.
// So every host function is called as one taking five integer words, the
// codes shape's count (the largest), with zeros after the named shape's
// arguments: the compiler then makes the exact call of the convention
// (Windows x64: rcx, rdx, r8, r9, the fifth word on the stack above the 32
// bytes of shadow space, the stack 16-byte aligned), and a callee of any
// shape that writes its parameters (its shadow space and its stack
// argument) writes only into space this call reserved.
constexpr size_t kWords = 5;
using WordFunction = void (*)(Word, Word, Word, Word, Word);

// The callee's C++ type is not WordFunction, on purpose: the sanitizer's
// function-type check would reject what the machine call makes sound.
__attribute__((noinline, no_sanitize("function"))) void CallWithWords(uintptr_t address,
                                                                      const Word* words) {
    reinterpret_cast<WordFunction>(address)(words[0], words[1], words[2], words[3], words[4]);
}

#else
#error "host calls are implemented for i686 and x86-64 only"
#endif

// Copies the named shape's words and zeros the rest of the largest shape.
template <size_t N>
void Call(uintptr_t address, const Word (&words)[N]) {
    static_assert(N <= kWords, "a shape larger than the largest");
    Word all[kWords] = {};
    for (size_t i = 0; i < N; ++i) all[i] = words[i];
    CallWithWords(address, all);
}

}  // namespace

namespace hostcall {

#if defined(__i386__)

void Counts(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
            uint32_t count_3) {
    const Word words[] = {user_value,   Low(count_1),  High(count_1),
                          Low(count_2), High(count_2), count_3};
    Call(address, words);
}

void Codes(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
           int32_t code_1, int32_t code_2) {
    const Word words[] = {user_value,
                          Low(count_1),
                          High(count_1),
                          Low(count_2),
                          High(count_2),
                          static_cast<Word>(code_1),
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
    const Word words[] = {user_value, count_1, count_2,
                          static_cast<Word>(static_cast<int64_t>(code_1)),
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
    const Word words[] = {static_cast<Word>(static_cast<int64_t>(restart_kind))};
    Call(address, words);
}

}  // namespace hostcall
