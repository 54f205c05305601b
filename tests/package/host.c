/* A host of the packaged library, built once with MinGW against
 * libREZidodoraAdapter.dll.a and once in the MSVC ABI against
 * REZidodoraAdapter.lib without any C runtime. It initialises the library with
 * the packaged service, copies a local file through it, checks what the
 * callbacks receive and the completed size, and uninitialises.
 * PACKAGE_PATHS_H names the generated header with SERVICE_PATH, SOURCE_PATH,
 * TARGET_PATH and SOURCE_SIZE. */
#include <stdint.h>

#include "REZidodoraAdapter.h"
#include PACKAGE_PATHS_H

/* The few kernel32 functions used, declared here so that the MSVC-ABI build
 * needs no Windows SDK. */
__declspec(dllimport) void* __stdcall CreateEventW(void* attributes, int manual, int initial, const uint16_t* name);
__declspec(dllimport) int __stdcall SetEvent(void* event);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long ms);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

enum { kUser = 0x5EED };

static void* g_done;
static volatile long g_state;       /* the last state from the codes callback */
static volatile long g_bad_user;    /* a callback got another user value */
static volatile long g_full_count;  /* the counts callback reported the whole size */

static void say(const char* text) {
    unsigned long n = 0, written = 0;
    while (text[n]) ++n;
    WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static void __stdcall on_counts(uintptr_t user, uint64_t done, uint64_t total, uint32_t rate) {
    (void)rate;
    if (user != kUser) g_bad_user = 1;
    if (done == SOURCE_SIZE && total == SOURCE_SIZE) g_full_count = 1;
}

static void __stdcall on_codes(uintptr_t user, uint64_t done, uint64_t total, int32_t state, int32_t error) {
    (void)done;
    (void)total;
    (void)error;
    if (user != kUser) g_bad_user = 1;
    if (state == 1) return;
    g_state = state;
    SetEvent(g_done);
}

static void __stdcall on_text(uintptr_t user, const char* text, int32_t kind) {
    (void)text;
    (void)kind;
    if (user != kUser) g_bad_user = 1;
}

static void __stdcall on_restart(int kind) {
    (void)kind;
    say("host: the service was relaunched\n");
}

static int run(void) {
    g_done = CreateEventW(0, 1, 0, 0);
    if (!QVAP_Initialize("rez-package-host", SERVICE_PATH, on_restart, true)) {
        say("host: QVAP_Initialize failed\n");
        return 1;
    }
    if (!QVAP_StartDownloadFile(SOURCE_PATH, "", "", 0, TARGET_PATH, "", 0, "", kUser, (void*)on_counts,
                                (void*)on_codes, (void*)on_text, 0, "")) {
        say("host: QVAP_StartDownloadFile failed\n");
        QVAP_UnInitialize("rez-package-host");
        return 1;
    }
    int result = 0;
    if (WaitForSingleObject(g_done, 120000) != 0) {
        say("host: the download did not end within 120 s\n");
        result = 1;
    } else if (g_state != 2) {
        say("host: the download did not complete\n");
        result = 1;
    }
    if (!result && !g_full_count) {
        say("host: no progress with the whole size\n");
        result = 1;
    }
    if (!result && QVAP_GetDownloadCompletedSize(TARGET_PATH) != SOURCE_SIZE) {
        say("host: QVAP_GetDownloadCompletedSize differs from the size\n");
        result = 1;
    }
    if (g_bad_user) {
        say("host: a callback got another user value\n");
        result = 1;
    }
    QVAP_UnInitialize("rez-package-host");
    if (!result) say("host: ok\n");
    return result;
}

#ifdef HOST_NO_CRT
void __stdcall host_entry(void) { ExitProcess((unsigned)run()); }
#else
int main(void) { return run(); }
#endif
