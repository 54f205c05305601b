/*
 * REZidodoraAdapter: drives the download service "REZidodora.exe" from a
 * host application.
 * Copyright (C) 2026 The REZidodoraAdapter authors. MIT License: see LICENSE
 * (the runtimes linked into the DLL: THIRD-PARTY-NOTICES).
 *
 * Every function below turns its arguments into one command for the service,
 * or stores a setting; the service's notifications come back as calls of
 * host functions whose addresses the host handed over with its requests.
 *
 * Usable from C (C89 and later) and C++ (C++98 and later): with -Wall
 * -Wextra -pedantic no dialect gets a warning from this header.
 * 32-bit Windows: every function uses __cdecl, every callback __stdcall (the
 * called function removes its arguments). 64-bit Windows has one calling
 * convention, the x64 one: there REZ_CDECL and REZ_STDCALL name it alike, and
 * the two are interchangeable.
 *
 * A 32-bit host loads the 32-bit REZidodoraAdapter.dll, a 64-bit host the
 * 64-bit one; both speak the same wire, to a service of either bitness.
 * Host values are 32-bit int in both (sent sign-extended); host pointers and
 * user values are pointer-sized (64-bit in a 64-bit host, sent unchanged). A
 * 64-bit host that wants a per-request context pointer back passes it as a
 * host pointer, not as a host value, which cannot hold it.
 *
 * Texts: narrow texts are NUL-terminated byte strings; where a function says
 * UTF-8 or ANSI it decodes them, otherwise their bytes are forwarded as they
 * are. The library copies every text before the function returns and keeps no
 * host pointer to text. Host values and host pointers are forwarded to the
 * service uninterpreted; the library never dereferences them. A text or
 * number with nothing to say is passed as "" or 0, not as NULL (several
 * functions refuse a null text).
 *
 * Forwarded texts and numbers (text_N, number_N and the like) mean what the
 * service makes of them. The reference service (REZidodora.exe of the
 * archive) uses, of everything below: a start's url, full_name, host_value
 * and host pointers; a cancel's full_name and cancel_flag; the completed-size
 * query's text; the speed limit's uploadspeedlimit. Every other text and
 * number it records in its trace and otherwise ignores: a host with nothing
 * to say passes "" and 0 there.
 *
 * QVAP_Bool is one byte, 0 or 1 (C++'s bool, C99's _Bool); QVAP_Int64 and
 * QVAP_UInt64 are 64-bit integers (long long). The other widths are
 * <stdint.h>'s. Host pointers are void*: pass a callback through
 * QVAP_HOST_POINTER.
 *
 * Threads: every function may be called from any thread, also from several
 * threads at once (the library's state is behind its own lock, which is not
 * held while a host function runs), except that two threads must not call
 * QVAP_UnInitialize at the same time. Callbacks run on the library's own
 * threads (see below); a callback that blocks holds up the notifications
 * after it.
 *
 * No function throws or raises; each reports only through its result.
 * Whatever the service does, a function that sends returns within the
 * channel's post bound (about 200 ms), QVAP_GetDownloadCompletedSize within
 * 5 s, once it may connect: connects to the service go one at a time, each
 * within its own call's bound, so a call that finds another thread
 * connecting waits for that first (up to 5 s behind a completed-size
 * query). A write another thread is making to the service is waited for
 * within the caller's own bound.
 */
#ifndef REZIDODORA_ADAPTER_H
#define REZIDODORA_ADAPTER_H

/* The version of this header and of the library built with it (the build
 * refuses a header whose numbers differ from the project's). */
#define REZIDODORA_ADAPTER_VERSION_MAJOR 1
#define REZIDODORA_ADAPTER_VERSION_MINOR 1
#define REZIDODORA_ADAPTER_VERSION_PATCH 0
#define REZIDODORA_ADAPTER_VERSION_STRING "1.1.0"

#include <stddef.h>
#include <stdint.h>

/* The types C89 and C++98 have no standard spelling for, with one ABI in
 * every dialect: QVAP_Bool is passed and returned as one byte holding 0 or 1
 * (bool, _Bool and unsigned char alike); QVAP_Int64 and QVAP_UInt64 are
 * long long and unsigned long long (__int64 to MSVC, the same type). A C99
 * host gets <stdbool.h> as well, for true and false. */
#if defined(__cplusplus)
typedef bool QVAP_Bool;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#include <stdbool.h>
typedef _Bool QVAP_Bool;
#else
typedef unsigned char QVAP_Bool;
#endif
#if defined(_MSC_VER)
typedef __int64 QVAP_Int64;
typedef unsigned __int64 QVAP_UInt64;
#elif defined(__GNUC__)
/* C89 and C++98 know long long only as an extension (g++ does not take
 * __extension__ for it). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
__extension__ typedef long long QVAP_Int64;
__extension__ typedef unsigned long long QVAP_UInt64;
#pragma GCC diagnostic pop
#else
typedef long long QVAP_Int64;
typedef unsigned long long QVAP_UInt64;
#endif

/* A host function as a host pointer (the void* parameters that name
 * notification callbacks): converted through an integer of pointer size,
 * which every C and C++ dialect allows without a warning, while a cast
 * straight from a function pointer to void* is outside ISO C and C++98.
 *   QVAP_StartDownloadFile(..., QVAP_HOST_POINTER(on_progress), ...) */
#define QVAP_HOST_POINTER(function) ((void*)(uintptr_t)(function))

#if defined(_WIN32)
#define REZ_CDECL __cdecl
#define REZ_STDCALL __stdcall
#if defined(REZIDODORA_ADAPTER_BUILD)
#define REZ_API __declspec(dllexport)
#elif defined(REZIDODORA_ADAPTER_STATIC)
#define REZ_API
#else
#define REZ_API __declspec(dllimport)
#endif
#else
#define REZ_CDECL
#define REZ_STDCALL
#define REZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Told about each relaunch of the service by the supervisor: 0 when the
 * service had vanished, 1 when it had stopped answering and was terminated.
 * Called on the library's timer thread, before the new service is launched.
 *
 * When the service dies (it exits, crashes or is ended, or the supervisor
 * terminates it because it stopped answering):
 * - What it held dies with it. Its running downloads stop where they are and
 *   no end notification comes for them (no codes callback with state 2, 3 or
 *   4). Starts already handed to it are lost the same way, also those that
 *   its pipe had taken but it had not read yet (sent at once, or sent from
 *   the queue after its ready notification); so are the settings it was
 *   sent (speed limit, account, statistic attributes).
 * - Starts still waiting in the library's queue are kept: they go to the new
 *   service when it reports ready.
 * - The restart callback is the signal; nothing else tells the host. It
 *   comes on the supervisor's next tick: within about a second for a service
 *   that vanished, after two keep-alive periods for one that stopped
 *   answering.
 * - What a host does: keep every download until its end notification; at a
 *   restart callback, start again each one that has not ended, from the
 *   host's own thread (post it there; the callback itself only signals), and
 *   send its settings again once the new service answers (settings are not
 *   queued: they return false until its endpoint is up). A start made after
 *   the restart callback is queued (true) until the new service reports
 *   ready, and sent then; should one return false all the same (made while
 *   the library still took the old service for ready, which a start from
 *   inside the callback can be), make it again shortly. A start that was
 *   still queued reaches the new service twice, the queued copy and the new
 *   start: pass a new host_value with each start to tell their
 *   notifications apart (the reference service's later start for the same
 *   full_name replaces the earlier one).
 * - Once the restart budget is spent (QVAP_SetRestartMaxCount) no service is
 *   relaunched and no restart callback comes. */
typedef void(REZ_STDCALL* QVAP_RestartCallback)(int restart_kind);

/* Notification callbacks. Their addresses travel to the service as host
 * pointers of QVAP_StartDownloadFile or QVAP_StartUnpatchFile; the service
 * names one in each notification together with a user value. The library
 * calls only addresses that the host has handed over as such host pointers in
 * a request that was sent or queued (a refused request hands nothing over).
 * It calls a handed-over address in the shape that the service's
 * notification names (counts, codes or text), whatever the host declared the
 * function with: a host hands each function over in the slot that the
 * service uses for that shape (the reference service's README gives its
 * mapping). The library remembers the 1024 addresses handed over most
 * recently: an address handed over again counts as new, so a callback passed
 * with every request always stays, while a per-request pointer (a context)
 * is forgotten once 1024 others have been handed over after it.
 * __stdcall is the contract for these callbacks and for QVAP_RestartCallback.
 * A callback compiled __cdecl by mistake (which leaves its arguments on the
 * stack) is absorbed: the library restores its stack pointer after every
 * callback, so the mistake costs nothing, but it is still a mistake.
 * Called on the library's receive thread; a callback may call any QVAP_
 * function. Within a fast stream of the service's messages the library reads
 * them in batches, so a callback may come up to about a millisecond after its
 * message was sent; one after a quiet spell comes at once.
 * A callback that blocks (a GUI host's SendMessage to a busy window) holds
 * that thread: nothing more from the service is read until it returns, and
 * the following callbacks wait, in their order. Once about 256 of the
 * service's messages wait unread, the channel refuses its further posts (the
 * service decides whether to send them again), so a callback that never
 * returns holds a bounded amount of memory. The time spent inside callbacks
 * does not count as the service's silence, so a blocking callback does not
 * make the supervisor restart a healthy service; a service that hangs
 * meanwhile is noticed only after the callback has returned (two keep-alive
 * periods later). Requests of other threads (QVAP_GetDownloadCompletedSize)
 * are answered meanwhile. */
/* The counts callback: a download's progress. With the reference service:
 * the bytes written so far, the total (0 while unknown) and the average
 * speed since the start in bytes per second. */
typedef void(REZ_STDCALL* QVAP_CountsCallback)(uintptr_t user_value, uint64_t completed_bytes,
                                               uint64_t total_bytes, uint32_t bytes_per_second);
/* The codes callback: a download's state. With the reference service: the
 * bytes written and the total, then the state (1 started, 2 completed,
 * 3 failed, 4 cancelled) and the error (0, a Windows error code, or a
 * negative code of the service's: its README lists them). */
typedef void(REZ_STDCALL* QVAP_CodesCallback)(uintptr_t user_value, uint64_t completed_bytes,
                                              uint64_t total_bytes, int32_t state, int32_t error);
/* kind 1: text is a JSON object {"dl_use_third_cdn": n} (the reference
 * service: 1 for an http:// source, 0 for a file); kind 2: a text from the
 * service (the reference service: the finished download's full_name). text
 * is valid only until the callback returns. */
typedef void(REZ_STDCALL* QVAP_TextCallback)(uintptr_t user_value, const char* text, int32_t kind);

/* Sends two statistic attributes, read in the system's ANSI code page.
 * False when either text is null or the command cannot be sent. The
 * reference service ignores them. */
REZ_API QVAP_Bool REZ_CDECL QVAP_AddStatisticAttribute(const char* text_1, const char* text_2);

/* Cancels a download. While the service is not ready, the oldest queued start
 * with exactly this full_name (UTF-8) is first removed from the queue. url
 * and host_value are forwarded (the reference service cancels by full_name
 * alone: pass the start's url or "", and 0); cancel_flag true asks the
 * reference service to delete the partial file as well. The cancel command
 * is sent in any case; true when it was sent, or queued behind the starts
 * that are being sent after the ready notification (see
 * QVAP_StartDownloadFile). Returns within the channel's post bound. */
REZ_API QVAP_Bool REZ_CDECL QVAP_CancelDownloadFile(const char* url, const char* full_name,
                                                    QVAP_Bool cancel_flag, int host_value);

/* Cancels the application of a patch. False when text_1 is null or the
 * command cannot be sent. text_1 and host_value are forwarded; the reference
 * service applies no patches and ignores them. */
REZ_API QVAP_Bool REZ_CDECL QVAP_CancelUnpatchFile(const char* text_1, int host_value);

/* Asks the service for the current speed of a download. Does nothing before
 * the service has reported ready. text_1, text_2 and host_value are
 * forwarded; the reference service ignores them and does not answer (its
 * counts callback reports the speed). */
REZ_API void REZ_CDECL QVAP_CollectCurrentDownloadSpeed(const char* text_1, const char* text_2,
                                                        int host_value);

/* Hands a file to the service for sharing. False when a text is null or the
 * command cannot be sent. The three texts are forwarded; the reference
 * service ignores them. */
REZ_API QVAP_Bool REZ_CDECL QVAP_CollectShareFile(const char* text_1, const char* text_2,
                                                  const char* text_3);

/* Asks the service, and waits for its answer, how much of a download is done.
 * text_1 names the download (the reference service takes a start's
 * full_name or url and answers for the newest such download, 0 when it
 * knows none). Returns the size; 0 when not connected or text_1 is null; -1 when the
 * service is not reachable or gives no answer.
 * First use: a service that QVAP_Initialize (or a restart) has just launched
 * is not reachable until its process has started and opened its endpoint,
 * about 150 ms under Wine on our test machine; until then the answer
 * is -1, at once. A host that asks right after QVAP_Initialize treats -1 as
 * "not yet" and asks again after a pause (tens of milliseconds) for a few
 * seconds before it takes the service for absent. */
REZ_API QVAP_Int64 REZ_CDECL QVAP_GetDownloadCompletedSize(const char* text_1);

/* endpoint_tag names the host: kept with the library's endpoint and sent as
 * it is with every start request (the reference service ignores it; pass
 * the program's name).
 * Stores the service's path (UTF-8) and, with start_service true, launches
 * the service when no process of that file name runs, opens the library's
 * endpoint and starts the one-second supervision. restart_callback may be
 * null. Returns true when the path was stored and, with start_service true,
 * the endpoint was opened; false for a null service_path, a null endpoint_tag
 * or an endpoint that is already open or cannot be opened.
 * One host per session: the endpoint's name is fixed in the user's session,
 * so while one process has the library initialised, another process's
 * QVAP_Initialize returns false (its log says "AssistantAgent Init ret:2"). */
REZ_API QVAP_Bool REZ_CDECL QVAP_Initialize(const char* endpoint_tag, const char* service_path,
                                            QVAP_RestartCallback restart_callback,
                                            QVAP_Bool start_service);

/* Passes a power event on to the service (the reference service ignores it).
 * True when the command was sent. */
REZ_API QVAP_Bool REZ_CDECL QVAP_NotifyPowerBroadcast(void);

/* Asks the service to reconnect (the reference service ignores it). True when
 * the command was sent. */
REZ_API QVAP_Bool REZ_CDECL QVAP_RetryConnect(void);

/* True when the service runs with administrator rights. Asks the service when
 * its endpoint is reachable, otherwise its process; when no service process
 * runs, launches the service and answers for the new process. */
REZ_API QVAP_Bool REZ_CDECL QVAP_RunAsAdmin(void);

/* Sends the account name (UTF-8) and a number. False when account_name is
 * null or the command cannot be sent. The reference service ignores both
 * (pass "" and 0 without an account). */
REZ_API QVAP_Bool REZ_CDECL QVAP_SetAccount(const char* account_name, unsigned int number_1);

/* The silence, in milliseconds, after which the service counts as missing one
 * answer (default 30000). Taken as unsigned: -1 means never. The first miss
 * is forgiven, the second gets the service terminated and relaunched. After
 * such a termination the miss count is not reset: a relaunched service must
 * send something (its ready notification) within one timeout period, or it is
 * terminated again. A slow-starting service with a short timeout can so use
 * up the restart budget. */
REZ_API void REZ_CDECL QVAP_SetProcKeepAliveTimeout(int timeout_ms);

/* How many times the supervisor may relaunch the service in this process
 * (default 10). 0 or less: never. */
REZ_API void REZ_CDECL QVAP_SetRestartMaxCount(int restart_max_count);

/* Sends the upload speed limit and the list of games (UTF-16). False when
 * game_list is null or the command cannot be sent. The reference service
 * throttles every copy to uploadspeedlimit KiB/s (0 or less: no limit) and
 * ignores game_list (pass L""). */
REZ_API QVAP_Bool REZ_CDECL QVAP_SpeedLimitControl(int uploadspeedlimit, const wchar_t* game_list);

/* Starts a download. url and full_name are UTF-8. Once the service is ready
 * the request is sent at once (true when sent). Before that, after a
 * successful QVAP_Initialize with start_service true, a copy is queued and
 * sent when the service reports ready (true); otherwise false. While queued
 * requests are being sent after the ready notification, a new start (and a
 * cancel) is queued behind them (true) and never overtakes them. Queued
 * requests go out oldest first; when the channel does not take one (its
 * window to a busy service is full), it and those behind it stay queued, in
 * order, and go as soon as the channel takes them again; the service stays
 * ready, and a cancel still removes a start that is queued. Once the service
 * is gone with its process and no relaunch is left, what was queued is
 * dropped and starts and cancels return false. A null url, full_name, text_3
 * or text_5 gives false; while the service is not ready any null text does,
 * and so does a request too large ever to be sent. host_pointer_1..3 may name
 * notification callbacks (pass them through QVAP_HOST_POINTER; NULL: no such
 * notification). Returns within the channel's post bound (about 200 ms)
 * whatever the service does.
 * The reference service copies url (a local path, a file:// URL or a
 * loopback http:// URL) to full_name, calls host_pointer_1 as the counts,
 * host_pointer_2 as the codes and host_pointer_3 as the text callback, each
 * with host_value as the user value, and ignores text_1..5 and number_1..3:
 * pass "" and 0. */
REZ_API QVAP_Bool REZ_CDECL QVAP_StartDownloadFile(const char* url, const char* text_1,
                                                   const char* text_2, QVAP_UInt64 number_1,
                                                   const char* full_name, const char* text_3,
                                                   QVAP_UInt64 number_2, const char* text_4,
                                                   int host_value, void* host_pointer_1,
                                                   void* host_pointer_2, void* host_pointer_3,
                                                   unsigned int number_3, const char* text_5);

/* Starts the application of a patch. False when text_1 or text_2 is null or
 * the command cannot be sent. host_pointer_1..2 may name notification
 * callbacks. Every argument is forwarded; the reference service applies no
 * patches, ignores them and sends no notification. */
REZ_API QVAP_Bool REZ_CDECL QVAP_StartUnpatchFile(const char* text_1, const char* text_2,
                                                  QVAP_UInt64 number_1, int host_value,
                                                  void* host_pointer_1, void* host_pointer_2);

/* Tells the service that the host leaves (uninit_text is sent as it is; the
 * reference service ignores it and keeps running: pass the program's name),
 * closes the endpoint, and stops the timer: after it the library runs no
 * thread of its own. Settings, the queue, the service's readiness and the
 * paths stay; a later QVAP_Initialize connects again. Always returns true.
 * When starts or cancels were sent on this connection, it first waits until
 * the service has read them (one keep-alive period at most), so that what
 * the next connection sends comes after them.
 * When it returns, no callback of this connection runs on another thread,
 * and none is called until the next QVAP_Initialize: it waits for a
 * notification callback and for a restart callback that run on another
 * thread when it is called. Such a callback must therefore not wait for the
 * thread that calls QVAP_UnInitialize (and two threads must not call it at
 * the same time).
 * Called from inside a callback it does not wait for that callback, and
 * QVAP_Initialize may follow it there.
 * A host that FreeLibrarys the DLL while connected, without calling this
 * first, leaves the DLL loaded (held by its threads) until the process exits. */
REZ_API QVAP_Bool REZ_CDECL QVAP_UnInitialize(const char* uninit_text);

#ifdef __cplusplus
}
#endif

#endif /* REZIDODORA_ADAPTER_H */
