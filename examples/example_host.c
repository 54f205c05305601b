/*
 * example_host: a complete host of REZidodoraAdapter in C.
 *
 *   example_host.exe [SERVICE SOURCE TARGET]
 *
 * SERVICE is the path of REZidodora.exe (default: beside this program),
 * SOURCE what to download (a URL or, with the reference service, a local
 * path), TARGET the file to write. The program prints the library's version
 * from its version resource, initialises the library, downloads SOURCE to
 * TARGET with progress, asks for the completed size, starts a second
 * download and cancels it, uninitialises, and exits 0 when every step did
 * what it should.
 *
 * Callbacks run on the library's own thread, not on main's: they only record
 * what they got and signal an event; main waits for the events.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "REZidodoraAdapter.h"

/* Comes back unchanged with every notification of a request: here, which of
 * the two downloads a callback is about. */
enum { kFirst = 1, kSecond = 2 };

typedef struct Download {
    HANDLE started;      /* the codes callback reported state 1 */
    HANDLE ended;        /* ... state 2, 3 or 4 */
    volatile LONG state; /* 2 completed, 3 failed, 4 cancelled */
    volatile LONG error;
    LONG64 done;  /* the last progress: bytes copied ... */
    LONG64 total; /* ... of the total (0 if unknown); main reads both after "ended" */
} Download;

static Download g_downloads[3];
static volatile LONG g_bad_user_value;

static Download* download_of(uintptr_t user_value) {
    if (user_value == kFirst || user_value == kSecond) return &g_downloads[user_value];
    InterlockedExchange(&g_bad_user_value, 1);
    return NULL;
}

/* The three notification callbacks, handed over as the three host pointers
 * of QVAP_StartDownloadFile. Declared __stdcall (REZ_STDCALL), as the
 * library calls them. */
static void REZ_STDCALL on_progress(uintptr_t user_value, uint64_t done, uint64_t total,
                                    uint32_t bytes_per_s) {
    Download* d = download_of(user_value);
    (void)bytes_per_s;
    if (!d) return;
    d->done = (LONG64)done;
    d->total = (LONG64)total;
}

static void REZ_STDCALL on_state(uintptr_t user_value, uint64_t done, uint64_t total, int32_t state,
                                 int32_t error) {
    Download* d = download_of(user_value);
    (void)done;
    (void)total;
    if (!d) return;
    if (state == 1) {
        SetEvent(d->started);
        return;
    }
    InterlockedExchange(&d->error, error);
    InterlockedExchange(&d->state, state);
    SetEvent(d->ended);
}

static void REZ_STDCALL on_text(uintptr_t user_value, const char* text, int32_t kind) {
    /* kind 1: the service's settings as JSON; kind 2: a text from the service
     * (the reference service names the finished file). Valid only during the
     * call: copy what you keep. */
    (void)kind;
    (void)text;
    download_of(user_value);
}

/* The supervisor relaunched the service: 0 it had vanished, 1 it had stopped
 * answering. Runs on the library's timer thread. */
static void REZ_STDCALL on_restart(int restart_kind) {
    printf("example: the service was relaunched (%s)\n",
           restart_kind == 0 ? "it had vanished" : "it hung");
}

/* The version of the loaded DLL, from its version resource; 0 when unknown. */
static DWORD loaded_version(WORD* major, WORD* minor, WORD* patch) {
    wchar_t path[MAX_PATH];
    HMODULE module = GetModuleHandleW(L"REZidodoraAdapter.dll");
    DWORD size, ignored = 0;
    void* info;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixed_size = 0;
    DWORD ok = 0;
    if (!module || !GetModuleFileNameW(module, path, MAX_PATH)) return 0;
    size = GetFileVersionInfoSizeW(path, &ignored);
    if (!size || !(info = HeapAlloc(GetProcessHeap(), 0, size))) return 0;
    if (GetFileVersionInfoW(path, 0, size, info) &&
        VerQueryValueW(info, L"\\", (void**)&fixed, &fixed_size) && fixed_size >= sizeof *fixed) {
        *major = HIWORD(fixed->dwFileVersionMS);
        *minor = LOWORD(fixed->dwFileVersionMS);
        *patch = HIWORD(fixed->dwFileVersionLS);
        ok = 1;
    }
    HeapFree(GetProcessHeap(), 0, info);
    return ok;
}

static int wait_for(HANDLE event, DWORD ms, const char* what) {
    if (WaitForSingleObject(event, ms) == WAIT_OBJECT_0) return 1;
    printf("example: FAILED: %s did not come within %lu s\n", what, (unsigned long)(ms / 1000));
    return 0;
}

static int run(const char* service, const char* source, const char* target,
               const char* second_target) {
    WORD major = 0, minor = 0, patch = 0;
    QVAP_Int64 completed;
    int i;

    for (i = kFirst; i <= kSecond; ++i) {
        g_downloads[i].started = CreateEventW(NULL, TRUE, FALSE, NULL);
        g_downloads[i].ended = CreateEventW(NULL, TRUE, FALSE, NULL);
    }

    /* The DLL in the process, by its version resource (no export needed),
     * beside the header it was compiled with. */
    if (!loaded_version(&major, &minor, &patch)) {
        printf("example: FAILED: no version resource in REZidodoraAdapter.dll\n");
        return 1;
    }
    printf("example: REZidodoraAdapter.dll %u.%u.%u, header %s\n", major, minor, patch,
           REZIDODORA_ADAPTER_VERSION_STRING);
    if (major != REZIDODORA_ADAPTER_VERSION_MAJOR) {
        printf("example: FAILED: the DLL's major version differs from the header's\n");
        return 1;
    }

    /* Launches the service unless one runs, opens the library's endpoint and
     * starts supervising. The tag names this host to the service. */
    if (!QVAP_Initialize("example_host", service, on_restart, 1)) {
        printf("example: FAILED: QVAP_Initialize (another host of this session? see its log)\n");
        return 1;
    }

    /* A download. Texts with nothing to say are "", numbers 0. Before the
     * service reports ready the request waits in the library's queue. */
    if (!QVAP_StartDownloadFile(source, "", "", 0, target, "", 0, "", kFirst,
                                QVAP_HOST_POINTER(on_progress), QVAP_HOST_POINTER(on_state),
                                QVAP_HOST_POINTER(on_text), 0, "")) {
        printf("example: FAILED: QVAP_StartDownloadFile\n");
        QVAP_UnInitialize("example_host");
        return 1;
    }
    if (!wait_for(g_downloads[kFirst].ended, 120000, "the end of the download")) {
        QVAP_UnInitialize("example_host");
        return 1;
    }
    /* 64-bit sizes as double: C89 and C++98 have no printf format for them. */
    printf("example: download state %ld (2 completed), error %ld, progress %.0f of %.0f bytes\n",
           g_downloads[kFirst].state, g_downloads[kFirst].error, (double)g_downloads[kFirst].done,
           (double)g_downloads[kFirst].total);

    /* Asks the service (and waits, at most 5 s) how much of it is done. */
    completed = QVAP_GetDownloadCompletedSize(target);
    printf("example: completed size %.0f\n", (double)completed);

    /* A second download, slowed to 1 KiB/s so that it is still running when
     * cancelled; cancel_flag true deletes its partial file. */
    QVAP_SpeedLimitControl(1, L"");
    if (!QVAP_StartDownloadFile(source, "", "", 0, second_target, "", 0, "", kSecond,
                                QVAP_HOST_POINTER(on_progress), QVAP_HOST_POINTER(on_state),
                                QVAP_HOST_POINTER(on_text), 0, "") ||
        !wait_for(g_downloads[kSecond].started, 60000, "the start of the second download") ||
        !QVAP_CancelDownloadFile(source, second_target, 1, kSecond) ||
        !wait_for(g_downloads[kSecond].ended, 60000, "the end of the cancelled download")) {
        QVAP_SpeedLimitControl(0, L"");
        QVAP_UnInitialize("example_host");
        return 1;
    }
    QVAP_SpeedLimitControl(0, L"");
    printf("example: second download state %ld (4 cancelled)\n", g_downloads[kSecond].state);

    /* Leaves the service running for the next host; after it, no callback
     * comes and the library runs no thread of its own. */
    QVAP_UnInitialize("example_host");

    if (g_downloads[kFirst].state != 2 || g_downloads[kFirst].done != g_downloads[kFirst].total ||
        completed != g_downloads[kFirst].total || g_downloads[kSecond].state != 4 ||
        g_bad_user_value) {
        printf("example: FAILED: %s\n", g_bad_user_value
                                            ? "a callback got a user value of no request"
                                            : "a download did not end as expected");
        return 1;
    }
    printf("example: ok\n");
    return 0;
}

int main(int argc, char** argv) {
    static char service[MAX_PATH], second_target[MAX_PATH];
    const char* source = argc > 2 ? argv[2] : "https://example.com/file.bin";
    const char* target = argc > 3 ? argv[3] : "file.bin";
    if (argc > 1) {
        if (strlen(argv[1]) >= sizeof service) return 2;
        strcpy(service, argv[1]);
    } else {
        /* REZidodora.exe beside this program. */
        DWORD n = GetModuleFileNameA(NULL, service, MAX_PATH);
        char* slash = strrchr(service, '\\');
        if (!n || n >= MAX_PATH - 16 || !slash) return 2;
        strcpy(slash + 1, "REZidodora.exe");
    }
    if (strlen(target) + sizeof ".second" > sizeof second_target) return 2;
    strcpy(second_target, target);
    strcat(second_target, ".second");
    return run(service, source, target, second_target);
}
