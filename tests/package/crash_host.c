/* A host that hands the library a bad text pointer. Its exception filter
 * prints where the access violation happened and the return addresses into
 * the library found on the stack (the fault itself may lie in the C runtime),
 * as offsets that the library's PDB turns into functions and lines. */
#include <windows.h>

#include <stdio.h>

#include "REZidodoraAdapter.h"

static LONG WINAPI report(EXCEPTION_POINTERS* info) {
    void* at = info->ExceptionRecord->ExceptionAddress;
    HMODULE lib = GetModuleHandleW(L"REZidodoraAdapter.dll");
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)((char*)lib + ((IMAGE_DOS_HEADER*)lib)->e_lfanew);
    char* lo = (char*)lib;
    char* hi = lo + nt->OptionalHeader.SizeOfImage;
    printf("exception 0x%08lx at %p\n", info->ExceptionRecord->ExceptionCode, at);
    if ((char*)at >= lo && (char*)at < hi)
        printf("fault in REZidodoraAdapter.dll+0x%lx\n", (unsigned long)((char*)at - lo));
#ifdef _WIN64
    ULONG_PTR* sp = (ULONG_PTR*)info->ContextRecord->Rsp;
#else
    ULONG_PTR* sp = (ULONG_PTR*)info->ContextRecord->Esp;
#endif
    int shown = 0;
    for (int i = 0; i < 512 && shown < 3; ++i) {
        char* v = (char*)sp[i];
        if (v >= lo && v < hi) {
            printf("return address REZidodoraAdapter.dll+0x%lx\n", (unsigned long)(v - lo));
            ++shown;
        }
    }
    fflush(stdout);
    ExitProcess(3);
    return EXCEPTION_EXECUTE_HANDLER;
}

int main(void) {
    SetUnhandledExceptionFilter(report);
    QVAP_SpeedLimitControl(0, (const wchar_t*)16);
    puts("no crash");
    return 0;
}
