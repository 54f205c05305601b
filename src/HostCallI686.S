// i686: calls a host function with seven stack words, whatever convention
// the function was really built with.
//
//   void rez_hostcall_words(uintptr_t address, const uint32_t words[7]);
//   (cdecl; the C symbol carries the leading underscore of i686 Windows)
//
// Register contract:
// - In: [esp+4] the host function's address, [esp+8] the seven words;
//   words[0] is the first argument.
// - At the call: the words lie at esp .. esp+27, words[0] lowest (as
//   pushed from the last to the first), and esp is 16-byte aligned.
// - The callee may remove its arguments (__stdcall, as a host is told to
//   build its callbacks) or leave them (__cdecl, a host's mistake no compiler
//   reports). Either way esp is put back from ebp, the frame pointer, which
//   every i686 convention preserves; then the saved ebp is popped and the
//   thunk returns to its caller with the stack as it was.
// - Clobbered: eax, ecx, edx and the flags (caller-saved in every i686
//   convention). Preserved: ebx, esi, edi (never touched here, and kept by
//   every callee), ebp (saved and restored), the direction flag (clear).
// - Frame: a standard ebp frame with call-frame information, so debuggers
//   and unwinders walk through it.

#if defined(_WIN32)
#define REZ_SYMBOL(name) _##name
#else
#define REZ_SYMBOL(name) name
#endif

    .text
    .globl REZ_SYMBOL(rez_hostcall_words)
    .p2align 4
#if defined(__ELF__)
    .type REZ_SYMBOL(rez_hostcall_words), @function
#endif
REZ_SYMBOL(rez_hostcall_words):
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    movl 12(%ebp), %edx         // the words
    subl $28, %esp              // seven words
    andl $-16, %esp             // aligned at the call
    movl $7, %ecx
1:  movl -4(%edx,%ecx,4), %eax  // words[ecx-1], the last first
    movl %eax, -4(%esp,%ecx,4)
    decl %ecx
    jnz 1b
    call *8(%ebp)               // the host function
    movl %ebp, %esp             // whatever the callee removed
    .cfi_def_cfa_register %esp
    popl %ebp
    .cfi_def_cfa_offset 4
    .cfi_restore %ebp
    ret
    .cfi_endproc
#if defined(__ELF__)
    .size REZ_SYMBOL(rez_hostcall_words), . - REZ_SYMBOL(rez_hostcall_words)
    .section .note.GNU-stack, "", @progbits
#endif
