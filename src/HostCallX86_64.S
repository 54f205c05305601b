// x86-64: calls a host function with five integer words.
//
//   void rez_hostcall_words(uintptr_t address, const uint64_t words[5]);
//
// x86-64 has one calling convention per system, in which the caller removes
// the arguments and integer arguments go by position whatever the callee's
// declared types; so this is an ordinary call of five words. The stack
// pointer is put back from rbp all the same, so that the thunk's own frame
// does not depend on the callee.
//
// Register contract, Windows x64 (the windows-x64 flavour):
// - In: rcx the host function's address, rdx the five words.
// - At the call: rcx, rdx, r8, r9 words[0..3]; words[4] at rsp+32, above
//   the 32 bytes of shadow space the callee may write; rsp 16-byte aligned.
// - Clobbered: rax, rcx, rdx, r8-r11, the flags (volatile). Preserved: rbx,
//   rsi, rdi, r12-r15 (never touched here, kept by the callee), rbp (the
//   frame pointer, saved and restored), xmm6-15 (never touched).
// - Frame: rbp frame with unwind information (.seh_*), in the epilogue form
//   the system's unwinder recognises.
//
// Register contract, System V (the native test flavours):
// - In: rdi the host function's address, rsi the five words.
// - At the call: rdi, rsi, rdx, rcx, r8 words[0..4]; rsp 16-byte aligned.
// - Clobbered: rax, rcx, rdx, rsi, rdi, r8-r11, the flags. Preserved: rbx,
//   r12-r15 (never touched), rbp (saved and restored).
// - Frame: rbp frame with call-frame information.

    .text
    .globl rez_hostcall_words
    .p2align 4
#if defined(_WIN32)
    .def rez_hostcall_words
    .scl 2
    .type 32
    .endef
rez_hostcall_words:
    .seh_proc rez_hostcall_words
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    movq %rcx, %rax             // the host function
    movq %rdx, %r10             // the words
    subq $48, %rsp              // shadow space, the fifth word, padding
    andq $-16, %rsp             // aligned at the call
    movq 32(%r10), %r11
    movq %r11, 32(%rsp)
    movq 0(%r10), %rcx
    movq 8(%r10), %rdx
    movq 16(%r10), %r8
    movq 24(%r10), %r9
    call *%rax
    leaq 0(%rbp), %rsp
    popq %rbp
    ret
    .seh_endproc
#else
    .type rez_hostcall_words, @function
rez_hostcall_words:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %r11             // the host function
    movq %rsi, %r10             // the words
    andq $-16, %rsp             // aligned at the call
    movq 0(%r10), %rdi
    movq 8(%r10), %rsi
    movq 16(%r10), %rdx
    movq 24(%r10), %rcx
    movq 32(%r10), %r8
    call *%r11
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    .cfi_restore %rbp
    ret
    .cfi_endproc
    .size rez_hostcall_words, . - rez_hostcall_words
    .section .note.GNU-stack, "", @progbits
#endif
