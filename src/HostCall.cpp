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

// A 64-bit argument takes two words, the low one first.
Word Low(uint64_t v) { return static_cast<Word>(v); }
Word High(uint64_t v) { return static_cast<Word>(v >> 32); }

#elif defined(__x86_64__)

using Word = uint64_t;

// Five integer words, the codes shape's count (the largest), with zeros
// after the named shape's arguments: a callee of any shape that writes its
// parameters (its shadow space and its stack argument on Windows) writes
// only into space the call reserved.
constexpr size_t kWords = 5;

#else
#error "host calls are implemented for i686 and x86-64 only"
#endif

// Calls address with words[0..kWords-1] as its arguments and returns with
// the stack as it was, whatever the callee removed: HostCallI686.S and
// HostCallX86_64.S, each with its register contract.
extern "C" void rez_hostcall_words(uintptr_t address, const Word* words);

// Copies the named shape's words and zeros the rest of the largest shape.
template <size_t N>
void Call(uintptr_t address, const Word (&words)[N]) {
    static_assert(N <= kWords, "a shape larger than the largest");
    Word all[kWords] = {};
    for (size_t i = 0; i < N; ++i) all[i] = words[i];
    rez_hostcall_words(address, all);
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
