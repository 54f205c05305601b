#include "SoakHost.h"

#include <psapi.h>

#include <algorithm>

#include "HostKit.h"
#include "REZidodoraAdapter.h"

namespace soak {

std::atomic<int> g_restart0{0}, g_restart1{0}, g_restart_other{0};
std::atomic<uint64_t> g_counts{0}, g_codes{0}, g_texts{0};
std::string g_service_path;
std::string g_full_names[kHostThreads];

void __stdcall OnRestart(int kind) {
    // Runs before the relaunch: the new service is judged by the long timeout.
    if (kind == 1) QVAP_SetProcKeepAliveTimeout(kLongTimeoutMs);
    (kind == 0 ? g_restart0 : kind == 1 ? g_restart1 : g_restart_other)++;
}
void __stdcall OnCounts(uintptr_t, uint64_t, uint64_t, uint32_t) { ++g_counts; }
void __stdcall OnCodes(uintptr_t, uint64_t, uint64_t, int32_t, int32_t) { ++g_codes; }
void __stdcall OnText(uintptr_t, const char*, int32_t) { ++g_texts; }

int RestartsSoFar() { return g_restart0 + g_restart1 + g_restart_other; }

bool WaitCount(const std::atomic<int>& c, int above, uint32_t ms) {
    return hostkit::WaitForCondition([&] { return c.load() > above; }, ms);
}

void Expected::Sync() {
    r0 = g_restart0;
    r1 = g_restart1;
}

void Expected::Check(Phase& p, const char* when) {
    if (g_restart0 != r0 || g_restart1 != r1 || g_restart_other != 0)
        p.Fail(Fmt("%s: restart callbacks 0/1/other %d/%d/%d, expected %d/%d/0", when,
                   g_restart0.load(), g_restart1.load(), g_restart_other.load(), r0, r1));
    Sync();
}

namespace {

// Where handle values are looked for: Wine hands out the lowest free one,
// so 16,384 values cover far more handles than the host ever holds.
constexpr ULONG_PTR kHandleValues = 1u << 16;

// Wine answers GetProcessHandleCount with 0: then the open handles are
// counted by asking about each possible handle value.
DWORD HandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
    n = 0;
    for (ULONG_PTR v = 4; v < kHandleValues; v += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    }
    return n;
}

// NtQueryObject's ObjectTypeInformation: a counted UTF-16 name first.
struct TypeName {
    USHORT length, maximum_length;
    PWSTR buffer;
};
using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
constexpr int kObjectTypeInformation = 2;

}  // namespace

std::map<std::string, int> HandleTypes() {
    std::map<std::string, int> types;
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    for (ULONG_PTR v = 4; v < kHandleValues; v += 4) {
        const HANDLE h = reinterpret_cast<HANDLE>(v);
        DWORD flags;
        if (!GetHandleInformation(h, &flags)) continue;
        alignas(8) unsigned char info[1024];
        std::string name = "?";
        if (query && query(h, kObjectTypeInformation, info, sizeof info, nullptr) >= 0) {
            const TypeName* t = reinterpret_cast<const TypeName*>(info);
            name.clear();
            for (USHORT i = 0; i < t->length / 2; ++i) name += static_cast<char>(t->buffer[i]);
        }
        ++types[name];
    }
    return types;
}

HandleSamples g_handles;

void HandleSamples::Baseline() {
    baseline_ = HandleCount();
    baseline_types_ = HandleTypes();
    samples_.clear();
    peak_ = 0;
    peak_types_.clear();
    last_tick_ = GetTickCount64();
}

void HandleSamples::Offer() {
    if (GetTickCount64() - last_tick_ >= kSampleEveryMs) Take();
}

void HandleSamples::Take() {
    const DWORD n = HandleCount();
    samples_.push_back(n);
    last_tick_ = GetTickCount64();
    // The types at the highest sample, for the report: counted again only
    // when the count rises past it.
    if (n > peak_) {
        peak_ = n;
        peak_types_ = HandleTypes();
    }
}

DWORD HandleSamples::LateMax() const {
    DWORD m = 0;
    const size_t from = samples_.size() > kLate ? samples_.size() - kLate : 0;
    for (size_t i = from; i < samples_.size(); ++i) m = std::max(m, samples_[i]);
    return samples_.empty() ? baseline_ : m;
}

DWORD HandleSamples::Min() const {
    return samples_.empty() ? baseline_ : *std::min_element(samples_.begin(), samples_.end());
}

DWORD HandleSamples::Max() const {
    return samples_.empty() ? baseline_ : *std::max_element(samples_.begin(), samples_.end());
}

std::string HandleSamples::PeakAboveBaseline() const {
    std::string out;
    for (const auto& [type, n] : peak_types_) {
        auto it = baseline_types_.find(type);
        const int before = it == baseline_types_.end() ? 0 : it->second;
        if (n > before) out += Fmt("%s%s +%d", out.empty() ? "" : ", ", type.c_str(), n - before);
    }
    return out.empty() ? "none" : out;
}

Resources HostResources() {
    Resources r;
    r.handles = HandleCount();
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
        r.committed = pmc.PagefileUsage;
        r.working_set = pmc.WorkingSetSize;
    }
    return r;
}

double MiB(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace soak
