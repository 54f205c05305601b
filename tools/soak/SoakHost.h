// The soak's host side: its bounds, the restart callback and the notification
// callbacks it hands the adapter (with their counts), and its own resources.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SoakReport.h"

namespace soak {

constexpr uint32_t kWaitMs = 20000;       // generous bound of every wait for an event
constexpr int kBudget = 1 << 30;          // the restart budget: never the limit here
constexpr int kLongTimeoutMs = 30000;     // keep-alive timeout outside the hangs
constexpr int kHangTimeoutMs = 1000;      // keep-alive timeout while a hang is provoked
constexpr uint32_t kPostBoundMs = 250;    // posts, starts, cancels, setters
constexpr uint32_t kQueryBoundMs = 5000;  // the completed-size query; RunAsAdmin likewise
constexpr int kHostThreads = 8;

extern std::atomic<int> g_restart0, g_restart1, g_restart_other;
extern std::atomic<uint64_t> g_counts, g_codes, g_texts;
extern std::string g_service_path;
extern std::string g_full_names[kHostThreads];  // one download name a host thread

void __stdcall OnRestart(int kind);
void __stdcall OnCounts(uintptr_t, uint64_t, uint64_t, uint32_t);
void __stdcall OnCodes(uintptr_t, uint64_t, uint64_t, int32_t, int32_t);
void __stdcall OnText(uintptr_t, const char*, int32_t);

int RestartsSoFar();
bool WaitCount(const std::atomic<int>& c, int above, uint32_t ms = kWaitMs);

// Expected restart callbacks so far; a mismatch is a failure once, then the
// expectation follows what happened.
struct Expected {
    int r0 = 0, r1 = 0;
    void Sync();
    void Check(Phase& p, const char* when);
};

struct Resources {
    DWORD handles = 0;
    SIZE_T committed = 0, working_set = 0;
};
Resources HostResources();
double MiB(SIZE_T bytes);

// The host's open handles by object type ("Event", "File", ...).
std::map<std::string, int> HandleTypes();

// The host's handle count along the run: a baseline, then a sample at most
// every kSampleEveryMs whenever a phase offers one at a steady point (one
// ready service, no host call in flight), and one at each phase's end. The
// count may swing while connections come and go; what is judged is the
// largest of the last kLate samples, so that a swing above the margin fails
// wherever the last sample falls.
class HandleSamples {
public:
    static constexpr uint32_t kSampleEveryMs = 1000;
    static constexpr size_t kLate = 16;

    void Baseline();
    void Offer();  // a sample when the last is old enough
    void Take();
    DWORD baseline() const { return baseline_; }
    DWORD last() const { return samples_.empty() ? baseline_ : samples_.back(); }
    DWORD LateMax() const;
    DWORD Min() const;
    DWORD Max() const;
    size_t count() const { return samples_.size(); }
    // The handle types whose count at the highest sample passed the baseline's.
    std::string PeakAboveBaseline() const;

private:
    DWORD baseline_ = 0;
    std::map<std::string, int> baseline_types_, peak_types_;
    DWORD peak_ = 0;
    std::vector<DWORD> samples_;
    ULONGLONG last_tick_ = 0;
};
extern HandleSamples g_handles;

}  // namespace soak
