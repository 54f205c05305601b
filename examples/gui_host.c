/*
 * gui_host: a Win32 window host of REZidodoraAdapter in C (C89).
 *
 *   gui_host.exe [--test N] [SERVICE [SOURCE]]
 *
 * A window with one row per download: its name and state, a progress bar
 * and a Cancel button. "Add download" copies SOURCE (default: this program's
 * own file) to gui_download_<n>.bin beside this program; "End the service"
 * terminates the service's process, to show what a host does when the
 * service dies. SERVICE is the path of REZidodora.exe (default: beside this
 * program).
 *
 * The rules it follows:
 * - Callbacks run on the library's threads. They touch no window and no
 *   state of the program: each posts one window message to the UI thread,
 *   which does everything else.
 * - Each start has its own number in the user value, so that a notification
 *   of an earlier start of the same row is told apart and dropped.
 * - When the service dies, its downloads end without an end notification;
 *   the restart callback is the signal. The UI thread then starts again
 *   every download that had not ended (a start made now waits in the
 *   library's queue until the new service is ready; one that still meets
 *   the service that is gone returns false and is made again from a timer).
 *   A row whose cancel was sent counts as cancelled: the service that ran it
 *   is gone.
 *
 * --test N runs unattended: it starts N downloads, ends the service's
 * process once all N have started, and exits 0 when every download has
 * completed after the relaunch, 1 when one failed or 60 s passed.
 */
#include <windows.h>

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tlhelp32.h>

#include "REZidodoraAdapter.h"

#define WM_APP_NOTIFY (WM_APP + 1)   /* lParam: a Notice, the receiver frees it */
#define WM_APP_RELAUNCH (WM_APP + 2) /* wParam: the restart kind */

enum { kMaxRows = 8, kRowHeight = 30, kTop = 70, kWidth = 600 };
enum { kIdAdd = 100, kIdEnd = 101, kIdStatus = 102, kIdLabel = 200, kIdBar = 300, kIdCancel = 400 };
enum { kTimerRetry = 1, kTimerDeadline = 2 };
enum { kStarted = 1, kCompleted = 2, kFailed = 3, kCancelled = 4 };

/* What a callback hands to the UI thread. */
typedef enum NoticeKind { kProgress, kState } NoticeKind;
typedef struct Notice {
    NoticeKind kind;
    uintptr_t user_value;
    ULONG64 done, total;
    int state, error;
} Notice;

/* One row: touched by the UI thread only. */
typedef struct Row {
    char target[MAX_PATH + 32];
    int attempt; /* the number of the current start */
    int state;   /* 0 waiting for the service, then kStarted ... kCancelled */
    int error;
    int cancelled; /* a cancel was sent */
    int retry;     /* the start returned false: it is tried again */
    ULONG64 done, total;
    HWND label, bar, cancel;
} Row;

static HWND g_window, g_status;
static Row g_rows[kMaxRows];
static int g_row_count;
static char g_source[MAX_PATH], g_directory[MAX_PATH];
static int g_relaunches;
static int g_test_rows;     /* --test N */
static int g_service_ended; /* --test: the service was ended once */
static int g_exit_code = 1;
static int g_retry_ticks;

/* ---- callbacks: library threads, post only ---- */

static void post_notice(NoticeKind kind, uintptr_t user_value, uint64_t done, uint64_t total,
                        int state, int error) {
    Notice* n = (Notice*)HeapAlloc(GetProcessHeap(), 0, sizeof *n);
    if (!n) return;
    n->kind = kind;
    n->user_value = user_value;
    n->done = done;
    n->total = total;
    n->state = state;
    n->error = error;
    if (!PostMessageW(g_window, WM_APP_NOTIFY, 0, (LPARAM)n)) HeapFree(GetProcessHeap(), 0, n);
}

static void REZ_STDCALL on_progress(uintptr_t user_value, uint64_t done, uint64_t total,
                                    uint32_t bytes_per_s) {
    (void)bytes_per_s;
    post_notice(kProgress, user_value, done, total, 0, 0);
}

static void REZ_STDCALL on_state(uintptr_t user_value, uint64_t done, uint64_t total, int32_t state,
                                 int32_t error) {
    post_notice(kState, user_value, done, total, state, error);
}

static void REZ_STDCALL on_text(uintptr_t user_value, const char* text, int32_t kind) {
    (void)user_value;
    (void)text;
    (void)kind;
}

static void REZ_STDCALL on_restart(int restart_kind) {
    PostMessageW(g_window, WM_APP_RELAUNCH, (WPARAM)restart_kind, 0);
}

/* ---- the UI thread ---- */

static void report(const char* text) {
    SetWindowTextA(g_status, text);
    if (g_test_rows) {
        printf("gui_host: %s\n", text);
        fflush(stdout);
    }
}

static const char* state_name(const Row* r) {
    if (r->retry) return "waiting to start again";
    switch (r->state) {
        case 0: return "waiting for the service";
        case kStarted: return "running";
        case kCompleted: return "completed";
        case kFailed: return "failed";
        case kCancelled: return "cancelled";
        default: return "unknown";
    }
}

static int ended(const Row* r) { return r->state >= kCompleted; }

static void show_row(int i) {
    Row* r = &g_rows[i];
    char text[MAX_PATH + 96];
    const char* name = strrchr(r->target, '\\');
    int permille = r->total ? (int)(r->done * 1000 / r->total) : 0;
    sprintf(text, "%s   %s", name ? name + 1 : r->target, state_name(r));
    if (r->attempt > 1 && !r->retry) sprintf(text + strlen(text), ", start %d", r->attempt);
    SetWindowTextA(r->label, text);
    SendMessageW(r->bar, PBM_SETPOS, (WPARAM)(r->state == kCompleted ? 1000 : permille), 0);
    EnableWindow(r->cancel, !ended(r) && !r->cancelled);
}

/* The user value of a row's current start: which row, and which start. */
static int user_value_of(int i) { return i | (g_rows[i].attempt << 4); }

/* Starts row i as a new start. Texts with nothing to say are "", numbers 0. */
static void start_row(int i) {
    Row* r = &g_rows[i];
    ++r->attempt;
    r->state = 0;
    r->done = r->total = 0;
    r->retry = !QVAP_StartDownloadFile(g_source, "", "", 0, r->target, "", 0, "", user_value_of(i),
                                       QVAP_HOST_POINTER(on_progress), QVAP_HOST_POINTER(on_state),
                                       QVAP_HOST_POINTER(on_text), 0, "");
    if (r->retry) {
        /* Right after a relaunch a start can still meet the service that is
         * gone; it goes again from the retry timer. */
        --r->attempt;
        g_retry_ticks = 0;
        SetTimer(g_window, kTimerRetry, 200, NULL);
    }
    show_row(i);
}

/* The window's height follows its rows. */
static void fit_window(void) {
    RECT frame;
    frame.left = frame.top = 0;
    frame.right = kWidth - 16;
    frame.bottom = kTop + g_row_count * kRowHeight + 6;
    AdjustWindowRect(&frame, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE);
    SetWindowPos(g_window, NULL, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

static void add_row(void) {
    Row* r;
    HFONT font = (HFONT)GetStockObject(DEFAULT_GUI_FONT);
    int i = g_row_count, y = kTop + i * kRowHeight;
    if (i == kMaxRows) return;
    r = &g_rows[i];
    ++g_row_count;
    sprintf(r->target, "%sgui_download_%d.bin", g_directory, i + 1);
    r->label = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 10, y + 4, 290, 20,
                               g_window, (HMENU)(INT_PTR)(kIdLabel + i), NULL, NULL);
    r->bar = CreateWindowExW(0, PROGRESS_CLASSW, NULL, WS_CHILD | WS_VISIBLE, 305, y + 4, 190, 18,
                             g_window, (HMENU)(INT_PTR)(kIdBar + i), NULL, NULL);
    r->cancel =
        CreateWindowExW(0, L"BUTTON", L"Cancel", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 505, y + 2,
                        75, 22, g_window, (HMENU)(INT_PTR)(kIdCancel + i), NULL, NULL);
    SendMessageW(r->label, WM_SETFONT, (WPARAM)font, TRUE);
    SendMessageW(r->cancel, WM_SETFONT, (WPARAM)font, TRUE);
    SendMessageW(r->bar, PBM_SETRANGE32, 0, 1000);
    fit_window();
    start_row(i);
}

static void cancel_row(int i) {
    Row* r = &g_rows[i];
    if (ended(r) || r->cancelled) return;
    r->cancelled = 1;
    /* cancel_flag 1: the service deletes the partial file. */
    QVAP_CancelDownloadFile(g_source, r->target, 1, user_value_of(i));
    show_row(i);
}

/* Terminates every process named REZidodora.exe: the service dies as it
 * would in a crash. */
static int end_the_service(void) {
    PROCESSENTRY32W entry;
    int ended_one = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    entry.dwSize = sizeof entry;
    if (Process32FirstW(snapshot, &entry)) {
        do {
            if (lstrcmpiW(entry.szExeFile, L"REZidodora.exe") == 0) {
                HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
                if (process && TerminateProcess(process, 1)) ended_one = 1;
                if (process) CloseHandle(process);
            }
        } while (Process32NextW(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return ended_one;
}

/* --test: ends when every row has ended. */
static void check_test_done(void) {
    int i, completed = 0;
    char text[96];
    if (!g_test_rows) return;
    for (i = 0; i < g_row_count; ++i) {
        if (!ended(&g_rows[i])) return;
        if (g_rows[i].state == kCompleted) ++completed;
    }
    g_exit_code = completed == g_row_count && g_relaunches > 0 ? 0 : 1;
    sprintf(text, "%s: %d of %d completed, %d relaunch(es)", g_exit_code ? "FAILED" : "ok",
            completed, g_row_count, g_relaunches);
    report(text);
    DestroyWindow(g_window);
}

static void on_notice(const Notice* n) {
    int i = (int)(n->user_value & 15);
    Row* r;
    char text[96];
    if (i >= g_row_count) return;
    r = &g_rows[i];
    if ((int)(n->user_value >> 4) != r->attempt) return; /* an earlier start's */
    if (n->kind == kProgress) {
        r->done = n->done;
        r->total = n->total;
    } else {
        r->state = n->state;
        r->error = n->error;
        if (n->state == kCompleted) r->done = r->total = n->total;
        if (g_test_rows && n->state != kStarted) {
            sprintf(text, "download %d %s (error %d), start %d", i + 1, state_name(r), r->error,
                    r->attempt);
            report(text);
        }
    }
    show_row(i);
    if (g_test_rows && !g_service_ended && n->kind == kState && n->state == kStarted) {
        /* Once every download has started (this one runs), the service
         * dies. */
        int all = 1, k;
        for (k = 0; k < g_row_count; ++k) all = all && g_rows[k].state >= kStarted;
        if (all) {
            g_service_ended = 1;
            report(end_the_service() ? "ended the service during the downloads"
                                     : "FAILED: found no service process to end");
        }
    }
    check_test_done();
}

static void on_relaunch(int kind) {
    int i, again = 0;
    char text[96];
    ++g_relaunches;
    for (i = 0; i < g_row_count; ++i) {
        Row* r = &g_rows[i];
        if (ended(r) || r->retry) continue;
        if (r->cancelled) {
            r->state = kCancelled;
        } else {
            start_row(i);
            ++again;
        }
        show_row(i);
    }
    sprintf(text, "the service was relaunched (%s); %d download(s) started again",
            kind == 0 ? "it had vanished" : "it had stopped answering", again);
    report(text);
    check_test_done();
}

static void on_retry_tick(void) {
    int i, waiting = 0;
    for (i = 0; i < g_row_count; ++i) {
        if (!g_rows[i].retry) continue;
        g_rows[i].retry = 0;
        start_row(i);
        waiting += g_rows[i].retry;
    }
    if (!waiting) {
        KillTimer(g_window, kTimerRetry);
    } else if (++g_retry_ticks > 50) {
        /* Ten seconds without a start taken: the service is not coming back. */
        KillTimer(g_window, kTimerRetry);
        for (i = 0; i < g_row_count; ++i) {
            if (!g_rows[i].retry) continue;
            g_rows[i].retry = 0;
            g_rows[i].state = kFailed;
            show_row(i);
        }
        check_test_done();
    }
}

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_APP_NOTIFY:
            on_notice((const Notice*)l);
            HeapFree(GetProcessHeap(), 0, (void*)l);
            return 0;
        case WM_APP_RELAUNCH: on_relaunch((int)w); return 0;
        case WM_TIMER:
            if (w == kTimerRetry) on_retry_tick();
            if (w == kTimerDeadline) {
                report("FAILED: the downloads did not end within 60 s");
                DestroyWindow(window);
            }
            return 0;
        case WM_COMMAND: {
            int id = LOWORD(w);
            if (id == kIdAdd) add_row();
            if (id == kIdEnd && !end_the_service()) report("found no service process to end");
            if (id >= kIdCancel && id < kIdCancel + kMaxRows) cancel_row(id - kIdCancel);
            return 0;
        }
        case WM_CLOSE: DestroyWindow(window); return 0;
        case WM_DESTROY:
            /* After it no callback comes; notices already posted are freed below. */
            QVAP_UnInitialize("gui_host");
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

static HWND make_window(HINSTANCE instance) {
    WNDCLASSW wc;
    HWND window, button;
    HFONT font = (HFONT)GetStockObject(DEFAULT_GUI_FONT);
    const wchar_t* labels[2];
    int i;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"rez_gui_host";
    if (!RegisterClassW(&wc)) return NULL;
    window =
        CreateWindowExW(0, wc.lpszClassName, L"REZidodoraAdapter: downloads",
                        WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                        CW_USEDEFAULT, kWidth, kTop, NULL, NULL, instance, NULL);
    if (!window) return NULL;
    labels[0] = L"Add download";
    labels[1] = L"End the service";
    for (i = 0; i < 2; ++i) {
        button = CreateWindowExW(0, L"BUTTON", labels[i], WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                                 10 + i * 115, 10, 105, 24, window, (HMENU)(INT_PTR)(kIdAdd + i),
                                 instance, NULL);
        SendMessageW(button, WM_SETFONT, (WPARAM)font, TRUE);
    }
    g_status = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 10, 42, kWidth - 30, 20,
                               window, (HMENU)(INT_PTR)kIdStatus, instance, NULL);
    SendMessageW(g_status, WM_SETFONT, (WPARAM)font, TRUE);
    return window;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    static char service[MAX_PATH + 32];
    INITCOMMONCONTROLSEX controls;
    MSG msg;
    int argc = __argc, arg = 1, i;
    char** argv = __argv;
    char* slash;
    DWORD n = GetModuleFileNameA(NULL, g_source, MAX_PATH);
    (void)previous;
    (void)command_line;
    if (!n || n >= MAX_PATH - 32 || !(slash = strrchr(g_source, '\\'))) return 2;
    memcpy(g_directory, g_source, (size_t)(slash + 1 - g_source));
    sprintf(service, "%sREZidodora.exe", g_directory);
    if (arg + 1 < argc && strcmp(argv[arg], "--test") == 0) {
        g_test_rows = atoi(argv[arg + 1]);
        if (g_test_rows < 1 || g_test_rows > kMaxRows) return 2;
        arg += 2;
    }
    if (arg < argc && strlen(argv[arg]) < sizeof service) strcpy(service, argv[arg++]);
    if (arg < argc && strlen(argv[arg]) < sizeof g_source) strcpy(g_source, argv[arg++]);

    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&controls);
    g_window = make_window(instance);
    if (!g_window) {
        printf("gui_host: cannot make the window (error %lu)\n", (unsigned long)GetLastError());
        return 2;
    }
    ShowWindow(g_window, show);

    /* Launches the service unless one runs, opens the library's endpoint and
     * starts supervising. Callbacks post to g_window from now on. */
    if (!QVAP_Initialize("gui_host", service, on_restart, 1)) {
        report("QVAP_Initialize failed: another host of this session? See the log.");
        if (g_test_rows) return 1;
    }
    report("Add a download; end the service to see the relaunch handling.");
    for (i = 0; i < (g_test_rows ? g_test_rows : 3); ++i) add_row();
    if (g_test_rows) SetTimer(g_window, kTimerDeadline, 60000, NULL);

    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    /* Notices posted before QVAP_UnInitialize returned. */
    while (PeekMessageW(&msg, NULL, WM_APP_NOTIFY, WM_APP_NOTIFY, PM_REMOVE))
        HeapFree(GetProcessHeap(), 0, (void*)msg.lParam);
    return g_test_rows ? g_exit_code : 0;
}
