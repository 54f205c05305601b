// rez_bench.exe: a host that loads REZidodoraAdapter.dll and drives the real
// REZidodora.exe, figure by figure, against an anchor between the same two
// processes: a raw message-mode pipe whose far end (rez_bench_peer.dll) the
// bench loads into the running service. One file per figure; this header
// holds what they share.
#pragma once
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchWire.h"
#include "REZidodoraAdapter.h"
#include "pontil/ShareAgent.h"
#include "rezwin/Handle.h"

namespace bench {

constexpr DWORD kWaitMs = 20000;  // bound of every single wait
constexpr double kNone = __builtin_nan("");

struct Sizes {
    int rounds;
    int posts;
    int notifications;
    int big_notifications;  // of the 64 KiB row, per round
    int round_trips;
    int queue_small, queue_mid, queue_large, queue_rounds;
    uint32_t copy_mib;
    int copy_rounds;
    int kills;
    int idle_windows;
    DWORD idle_window_ms;
    int ws_runs;
    int load_runs;
    int first_use_runs;
    int stage_loops;  // iterations of each stage loop, per round
};
constexpr Sizes kFull{6,   10000, 10000, 200, 2000,  1000, 10000, 100000, 3,
                      256, 5,     5,     3,   10000, 3,    10,    3,      10000};
constexpr Sizes kSmoke{2, 300, 300, 10, 100, 100, 300, 1000, 1, 4, 2, 1, 1, 1000, 1, 1, 1, 200};

// ---------------------------------------------------------------- small things
// One round of a figure: the project and its anchor back to back, the one
// that goes first alternating from round to round (A B, B A, ...), so that
// neither side always inherits the other's after-effects. The full run's
// round count is even, so each order makes half of a median's rounds.
template <typename A, typename B>
void BackToBack(int round, A project, B anchor) {
    if (round % 2 == 0) {
        project();
        anchor();
    } else {
        anchor();
        project();
    }
}

double Now();  // seconds
[[noreturn]] void Fail(const char* fmt, ...);
void Say(const char* fmt, ...);
double Percentile(std::vector<double> v, double p);
std::wstring Dir(const std::wstring& path);
uint64_t FileSize(const std::wstring& path);
// Counts the trace lines that contain needle, from *offset on; advances it.
size_t CountTraceLines(const std::wstring& path, const std::string& needle, uint64_t* offset);
// Starts exe with the arguments (quoted by the caller); Fail on error.
rezwin::UniqueHandle StartProcess(const std::wstring& exe, const std::wstring& args);
// Processes that Fail ends too, so that the bench leaves none behind.
void KeepForCleanup(HANDLE process);
void ForgetCleanup(HANDLE process);

// Child modes (Load.cpp): the KiB of working set that loading dll adds, and
// the microseconds LoadLibraryW of dll takes, each as the exit code.
int WorkingSetChild(const wchar_t* dll);
int LoadTimeChild(const wchar_t* dll);

// ---------------------------------------------------------------- JSON
std::string Num(double v);
// kind: "rate" (higher is better, ratio project/anchor), "time" or "count"
// (lower is better, ratio project/anchor) or "value" (the project's value
// itself; the anchor a floor below it when floor, else shown beside it).
// judge: "median", "max" or "every".
std::string FigureJson(const std::string& name, const std::string& unit, const std::string& kind,
                       const std::string& op, double target, const std::string& judge,
                       const std::string& anchor_name,
                       const std::vector<std::pair<double, double>>& rounds,
                       const std::string& extra = "");
std::string JsonText(const std::string& s);

// ---------------------------------------------------------------- the DLL
struct Exports {
    decltype(&QVAP_Initialize) Initialize;
    decltype(&QVAP_UnInitialize) UnInitialize;
    decltype(&QVAP_SetAccount) SetAccount;
    decltype(&QVAP_GetDownloadCompletedSize) GetDownloadCompletedSize;
    decltype(&QVAP_StartDownloadFile) StartDownloadFile;
    decltype(&QVAP_SetRestartMaxCount) SetRestartMaxCount;
    decltype(&QVAP_SetProcKeepAliveTimeout) SetProcKeepAliveTimeout;
};
extern Exports api;

// ---------------------------------------------------------------- callbacks
// Notifications of the script and the codes and texts of downloads, as the
// host's callbacks see them. User values name what they belong to.
constexpr uintptr_t kScriptUser = 7;
constexpr uintptr_t kBigTextUser = 8;
extern std::mutex g_mutex;
extern std::condition_variable g_cv;
extern size_t g_notified, g_notify_expected;  // of kScriptUser or kBigTextUser
extern double g_first_notify, g_last_notify;
void __stdcall OnCounts(uintptr_t user, uint64_t, uint64_t, uint32_t);
void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t);
void __stdcall OnText(uintptr_t user, const char*, int32_t kind);
void __stdcall OnRestart(int);
// The codes seen per user value; the kind-2 texts per user value.
std::vector<int> States(uintptr_t user);
int Texts(uintptr_t user);
int RestartCount();
double RestartAt();
HANDLE RestartEvent();

template <typename Pred>
bool WaitFor(Pred pred, DWORD ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

// ---------------------------------------------------------------- the host
// The bench's control endpoint only sends.
class Deaf : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg*, uint32_t, uint32_t) override {}
};

class Host {
public:
    Host(const Sizes& n, std::wstring out, std::wstring sync, std::string only)
        : n_(n), out_(std::move(out)), sync_(std::move(sync)), only_(std::move(only)) {}

    int Run();

private:
    // Service and connection (HostService.cpp).
    void Connect(const std::string& args, bool wait_ready);
    void Probe(const char* what);
    void WaitServiceUp();
    uint32_t ServicePid();
    void ControlUp();
    void SendControl(uint32_t id, const std::string* path = nullptr);
    void InjectPeer();
    void QuitPeer();
    void PeerTrace(const std::wstring& path);
    DWORD RawTransfer(bool write, void* data, DWORD size);
    const std::vector<uint8_t>& RawRead(size_t max = kReadBytes);  // one message
    void RawWrite(const std::vector<uint8_t>& frame);
    int64_t RawFlush();  // the posts the peer counted since the last flush

    // Figures, one file each.
    void WorkingSet();     // Load.cpp
    void LoadTime();       // Load.cpp
    void Posts();          // Posts.cpp
    void Notifications();  // Notify.cpp
    void BigText();        // Notify.cpp
    // Where a notification's time goes, beside the notifications' rounds.
    void Stages(const std::vector<std::pair<double, double>>& rates);  // Stages.cpp
    // The same for a post (rates as the posts row's rounds) and for a 64 KiB
    // notification (microseconds per message).
    void PostStages(const std::vector<std::pair<double, double>>& rates);  // PathStages.cpp
    void BigStages(const std::string& text, uint64_t callback,
                   const std::vector<std::pair<double, double>>& per_message);
    void RoundTrips();  // RoundTrips.cpp
    void PeerLookup();  // RoundTrips.cpp
    void Copy();        // Copy.cpp
    void Restarts();    // Restarts.cpp
    void Queue();       // Queue.cpp
    void Idle();        // Idle.cpp
    void FirstUse();    // FirstUse.cpp

    void PlayScript(const std::string& script_utf8, size_t count);

    void Mark(const std::string& tag);
    void Figure(const std::string& json) { figures_.push_back(json); }
    void Note(const std::string& text) { notes_.push_back(text); }  // a line under the table
    void Write();

    Sizes n_;
    std::wstring out_, sync_;
    std::string only_;  // the parts to run, comma-separated; empty: all
    std::wstring bin_, bench_dir_, service_path_, dll_path_, temp_;
    std::string service_path_utf8_;
    bool connected_ = false;
    int probe_seq_ = 0;
    uintptr_t next_user_ = 1000;
    std::unique_ptr<CShareAgent> control_;
    Deaf control_listener_;
    rezwin::UniqueFileHandle raw_;
    const rezwin::UniqueHandle raw_event_ = rezwin::MakeEvent(true);
    std::vector<uint8_t> raw_buf_;
    std::vector<std::string> figures_;
    std::vector<std::string> notes_;
};

}  // namespace bench
