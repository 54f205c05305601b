// Calls of host functions: the four notification shapes and the restart
// callback, each through one guard (HostCall.cpp) that passes the arguments
// as machine words and restores the stack pointer after the call.
//
// Why: a host hands its functions over as void* or as a typed pointer it may
// have cast; no compiler tells it that they must be __stdcall. A __cdecl
// callback leaves its arguments on the stack, and a call that trusts the
// convention then returns with the stack pointer off by their size, which
// crashes the library's thread sooner or later. Restoring the stack pointer
// from a register saved before the call makes such a mistake harmless,
// whatever the compiler or its optimisation does around the call.
//
// The address is called in the shape the caller names, whatever the function
// there was declared with: the library cannot know the type of a function the
// host handed over as a number, so the call is made at the machine level
// (words on the stack on i686, integer argument registers on x86-64), not
// through a C++ function pointer type that might differ from the callee's.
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
