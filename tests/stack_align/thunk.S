/*
 * 32-bit x86 call helpers for the stack alignment host (cdecl).
 *
 * int32_t kt_call_shifted(const void* fn, int32_t shift, const int32_t* args,
 *                         int32_t count)
 *   Calls fn with count 32-bit arguments from args, with the stack pointer
 *   at the call `shift` bytes below a 16-byte boundary (0 for an aligned
 *   call, 4, 8 or 12 for what a host that keeps 4 bytes may pass). Returns
 *   fn's eax.
 *
 * int32_t kt_stack_offset(void)
 *   The caller's stack pointer at the call, modulo 16: 0 when the caller
 *   runs on the stack alignment its compiler assumes.
 */
#ifdef _WIN32
#  define SYMBOL(name) _##name
#else
#  define SYMBOL(name) name
#endif

        .text
        .globl  SYMBOL(kt_call_shifted)
SYMBOL(kt_call_shifted):
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %esp, %ebx              /* callee-saved: back after the call */
        movl    16(%ebp), %esi          /* args */
        movl    20(%ebp), %ecx          /* count */
        leal    (,%ecx,4), %eax
        subl    %eax, %esp              /* room for the arguments */
        andl    $-16, %esp              /* aligned ... */
        subl    12(%ebp), %esp          /* ... then moved down by shift */
        xorl    %edi, %edi
1:      cmpl    %ecx, %edi
        jge     2f
        movl    (%esi,%edi,4), %eax
        movl    %eax, (%esp,%edi,4)
        incl    %edi
        jmp     1b
2:      call    *8(%ebp)
        movl    %ebx, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

        .globl  SYMBOL(kt_stack_offset)
SYMBOL(kt_stack_offset):
        leal    4(%esp), %eax
        andl    $15, %eax
        ret

#if defined(__linux__) && defined(__ELF__)
        .section .note.GNU-stack,"",@progbits
#endif
