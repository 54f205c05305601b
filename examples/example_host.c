/*
 * example_host: a complete console host of REZidodoraAdapter in C (C89).
 *
 *   example_host.exe [SERVICE [SOURCE [TARGET]]]
 *
 * SERVICE is the path of REZidodora.exe (default: beside this program),
 * SOURCE what to download (default: this program's own file; the reference
 * service copies local paths, file:// and loopback http:// URLs), TARGET the
 * file to write (default: example_download.bin beside this program). The
 * program prints the library's version from its version resource,
 * initialises the library, downloads SOURCE to TARGET with progress, asks for
 * the completed size, starts a second download and cancels it,
 * uninitialises, and exits 0 when every step did what it should.
 *
 * Callbacks run on the library's own threads, not on main's: they only record
 * what they got and signal an event; main waits for the events.
 *
 * When the service dies, what it was doing is lost without an end
 * notification; the restart callback says so. Main then starts again every
 * download that has not ended (the new start waits in the library's queue
 * until the new service is ready). Each start has its own number in the user
 * value, so that a late notification of an earlier start is told apart.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "REZidodoraAdapter.h"

enum { kFirst = 1, kSecond = 2, kDownloads = 3 };
enum { kStarted = 1, kCompleted = 2, kFailed = 3, kCancelled = 4 };
enum { kRestartBudget = 10 }; /* relaunches the library may make (its default) */

typedef struct Download {
    const char* source;
    const char* target;
    HANDLE started;        /* the codes callback reported state 1 */
    HANDLE ended;          /* ... state 2, 3 or 4 */
    volatile LONG attempt; /* the number of the current start (1, 2, ...) */
    volatile LONG state;   /* the last state reported for the current start */
    volatile LONG error;
    volatile LONG cancelled; /* a cancel was sent */
    LONG64 done;             /* the last progress: bytes copied ... */
    LONG64 total;            /* ... of the total (0 if unknown); main reads both after "ended" */
} Download;

static Download g_downloads[kDownloads];
static volatile LONG g_bad_user_value;
static HANDLE g_relaunched; /* set by the restart callback */
static volatile LONG g_relaunches;

static const char* state_name(LONG state) {
    switch (state) {
        case 0: return "not started";
        case kStarted: return "running";
        case kCompleted: return "completed";
        case kFailed: return "failed";
        case kCancelled: return "cancelled";
        default: return "unknown";
    }
}

/* The user value of a start: which download, and which start of it. */
static int user_value_of(int index, LONG attempt) { return index | (int)(attempt << 4); }

/* The download a notification is about; NULL for one of an earlier start
 * (the service that ran it is gone) or of no request at all. */
static Download* download_of(uintptr_t user_value) {
    uintptr_t index = user_value & 15;
    if (index != kFirst && index != kSecond) {
        InterlockedExchange(&g_bad_user_value, 1);
        return NULL;
    }
    if ((LONG)(user_value >> 4) != g_downloads[index].attempt) return NULL;
    return &g_downloads[index];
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
    InterlockedExchange(&d->error, error);
    InterlockedExchange(&d->state, state);
    SetEvent(state == kStarted ? d->started : d->ended);
}

static void REZ_STDCALL on_text(uintptr_t user_value, const char* text, int32_t kind) {
    /* kind 1: the service's settings as JSON; kind 2: a text from the service
     * (the reference service names the finished file). Valid only during the
     * call: copy what you keep. */
    (void)kind;
    (void)text;
    download_of(user_value);
}

/* The supervisor relaunches the service: 0 it had vanished, 1 it had stopped
 * answering. Runs on the library's timer thread, before the new service is
 * launched; main starts again what had not ended. */
static void REZ_STDCALL on_restart(int restart_kind) {
    printf("example: the service is relaunched (%s)\n",
           restart_kind == 0 ? "it had vanished" : "it had stopped answering");
    InterlockedIncrement(&g_relaunches);
    SetEvent(g_relaunched);
}

/* Starts d anew, as start number d->attempt + 1. Texts with nothing to say
 * are "", numbers 0. Before the service reports ready the request waits in
 * the library's queue. */
static int start(int index) {
    Download* d = &g_downloads[index];
    LONG attempt = InterlockedIncrement(&d->attempt);
    int tries;
    InterlockedExchange(&d->state, 0);
    ResetEvent(d->started);
    ResetEvent(d->ended);
    /* Right after a relaunch a start may still meet the service that is gone
     * (false): it is tried again for a while. */
    for (tries = 0; tries < 50; ++tries) {
        if (QVAP_StartDownloadFile(d->source, "", "", 0, d->target, "", 0, "",
                                   user_value_of(index, attempt), QVAP_HOST_POINTER(on_progress),
                                   QVAP_HOST_POINTER(on_state), QVAP_HOST_POINTER(on_text), 0, ""))
            return 1;
        if (!g_relaunches) break;
        Sleep(100);
    }
    printf("example: FAILED: QVAP_StartDownloadFile\n");
    return 0;
}

/* After a relaunch: every download that was started and has not ended was
 * lost with the service; each goes again. */
static int start_again_what_has_not_ended(void) {
    int i;
    for (i = kFirst; i < kDownloads; ++i) {
        Download* d = &g_downloads[i];
        if (d->attempt == 0 || WaitForSingleObject(d->ended, 0) == WAIT_OBJECT_0) continue;
        if (d->cancelled) {
            /* What the cancel asked for: the service that ran it is gone. */
            InterlockedExchange(&d->state, kCancelled);
            SetEvent(d->ended);
            continue;
        }
        printf("example: starting download %d again\n", i);
        if (!start(i)) return 0;
    }
    return 1;
}

/* Waits for event within ms, starting again what a relaunch meanwhile lost.
 * Once the restart budget is spent nothing relaunches the service any more:
 * then it waits 10 s at most. */
static int wait_for(HANDLE event, DWORD ms, const char* what) {
    DWORD began = GetTickCount();
    HANDLE events[2];
    events[0] = event;
    events[1] = g_relaunched;
    for (;;) {
        DWORD spent = GetTickCount() - began;
        DWORD r = WaitForMultipleObjects(2, events, FALSE, spent < ms ? ms - spent : 0);
        if (r == WAIT_OBJECT_0) return 1;
        if (r != WAIT_OBJECT_0 + 1) break;
        if (!start_again_what_has_not_ended()) return 0;
        if (g_relaunches >= kRestartBudget) {
            began = GetTickCount();
            ms = 10000;
        }
    }
    if (g_relaunches >= kRestartBudget)
        printf(
            "example: FAILED: %s did not come, and the service was relaunched %ld times (is "
            "its path right?)\n",
            what, g_relaunches);
    else
        printf("example: FAILED: %s did not come within %lu s\n", what, (unsigned long)(ms / 1000));
    return 0;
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

static int run(const char* service) {
    Download* first = &g_downloads[kFirst];
    Download* second = &g_downloads[kSecond];
    WORD major = 0, minor = 0, patch = 0;
    QVAP_Int64 completed;
    int ok;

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
    QVAP_SetRestartMaxCount(kRestartBudget);
    if (!QVAP_Initialize("example_host", service, on_restart, 1)) {
        printf("example: FAILED: QVAP_Initialize (another host of this session? see its log)\n");
        return 1;
    }

    /* A download, to its end. */
    if (!start(kFirst) || !wait_for(first->ended, 120000, "the end of the download")) {
        QVAP_UnInitialize("example_host");
        return 1;
    }
    /* Sizes through double, exact below 2^53: printf's 64-bit length
     * modifiers differ between C runtimes. */
    printf("example: download %s (error %ld), progress %.0f of %.0f bytes\n",
           state_name(first->state), first->error, (double)first->done, (double)first->total);

    /* Asks the service (and waits, at most 5 s) how much of it is done. */
    completed = QVAP_GetDownloadCompletedSize(first->target);
    printf("example: completed size %.0f\n", (double)completed);

    /* A second download, slowed to 1 KiB/s so that it is still running when
     * cancelled; cancel_flag true deletes its partial file. */
    QVAP_SpeedLimitControl(1, L"");
    ok = start(kSecond) && wait_for(second->started, 60000, "the start of the second download");
    if (ok) {
        InterlockedExchange(&second->cancelled, 1);
        ok = QVAP_CancelDownloadFile(second->source, second->target, 1,
                                     user_value_of(kSecond, second->attempt)) &&
             wait_for(second->ended, 60000, "the end of the cancelled download");
    }
    if (!ok) {
        QVAP_SpeedLimitControl(0, L"");
        QVAP_UnInitialize("example_host");
        return 1;
    }
    QVAP_SpeedLimitControl(0, L"");
    printf("example: second download %s\n", state_name(second->state));

    /* Leaves the service running for the next host; after it, no callback
     * comes and the library runs no thread of its own. */
    QVAP_UnInitialize("example_host");

    if (first->state != kCompleted || first->done != first->total || completed != first->total ||
        second->state != kCancelled || g_bad_user_value) {
        printf("example: FAILED: %s\n", g_bad_user_value
                                            ? "a callback got a user value of no request"
                                            : "a download did not end as expected");
        return 1;
    }
    printf("example: ok\n");
    return 0;
}

int main(int argc, char** argv) {
    static char service[MAX_PATH], self[MAX_PATH], target[MAX_PATH], second_target[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
    char* slash = strrchr(self, '\\');
    size_t dir = slash ? (size_t)(slash + 1 - self) : 0;
    int i;
    if (!n || n >= MAX_PATH - 32 || !slash) return 2;
    /* Defaults beside this program: the service, and the target. */
    memcpy(service, self, dir);
    strcpy(service + dir, "REZidodora.exe");
    memcpy(target, self, dir);
    strcpy(target + dir, "example_download.bin");
    if (argc > 1 && strlen(argv[1]) < sizeof service) strcpy(service, argv[1]);
    if (argc > 3 && strlen(argv[3]) < sizeof target) strcpy(target, argv[3]);
    if (strlen(target) + sizeof ".second" > sizeof second_target) return 2;
    strcpy(second_target, target);
    strcat(second_target, ".second");

    g_relaunched = CreateEventW(NULL, FALSE, FALSE, NULL);
    for (i = kFirst; i < kDownloads; ++i) {
        g_downloads[i].source = argc > 2 ? argv[2] : self;
        g_downloads[i].started = CreateEventW(NULL, TRUE, FALSE, NULL);
        g_downloads[i].ended = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    g_downloads[kFirst].target = target;
    g_downloads[kSecond].target = second_target;
    return run(service);
}
