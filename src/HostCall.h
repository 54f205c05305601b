// Calls of host functions: the three notification shapes (counts, codes,
// text) and the restart callback, each through one guard (HostCall.cpp and
// the thunk of its architecture, HostCallI686.S or HostCallX86_64.S).
//
// Every call passes the largest shape's arguments (the codes shape's), the
// named shape's first and zeros after them: a notification may name a
// function of another shape (a confused service), and a callee that writes
// its parameters then still writes only into space the call reserved.
//
// i686: the arguments go as machine words on the stack, and the stack
// pointer is restored from the thunk's frame pointer after the call. A host
// hands its functions over as void* or as a typed pointer it may have cast;
// no compiler tells it that they must be __stdcall. A __cdecl callback
// leaves its arguments on the stack, and a call that trusts the convention
// then returns with the stack pointer off by their size, which crashes the
// library's thread sooner or later; restoring it makes such a mistake
// harmless. The address is called in the shape the caller names, at the
// machine level, not through a C++ function pointer type that might differ
// from the callee's.
//
// x86-64: one convention, in which the caller removes the arguments and
// integer arguments go by position whatever the callee's declared types; the
// call is one of five integer words (Windows x64: four registers, shadow
// space, the fifth word on the stack, 16-byte alignment).
#pragma once
#include <cstdint>

namespace hostcall {

void Counts(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
            uint32_t count_3);
void Codes(uintptr_t address, uintptr_t user_value, uint64_t count_1, uint64_t count_2,
           int32_t code_1, int32_t code_2);
void Text(uintptr_t address, uintptr_t user_value, const char* text, int32_t kind);
void Restart(uintptr_t address, int32_t restart_kind);

}  // namespace hostcall
