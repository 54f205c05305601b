// Shared fixture of the agent's tests: a fresh agent and a reset fake
// platform for every test, a recorder for the host callbacks, and helpers for
// the usual steps (connect, service ready).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "REZidodoraAdapter.h"
#include "REZidodoraAgent.h"
#include "SingletonTestAccess.h"
#include "fake/FakePlatform.h"

inline void PrintTo(CShareAgent::PostResult result, std::ostream* os) {
    *os << PostResultName(result);
}

// Every way the channel can decline a post.
inline const CShareAgent::PostResult kPostFailures[] = {
    CShareAgent::PostResult::kNoPeer,         CShareAgent::PostResult::kTimeout,
    CShareAgent::PostResult::kConnectionLost, CShareAgent::PostResult::kTooLarge,
    CShareAgent::PostResult::kRefused,
};

namespace fake {
inline void PrintTo(const Field& f, std::ostream* os) { *os << Describe(f); }
inline void PrintTo(const Message& m, std::ostream* os) { *os << Describe(m); }
}  // namespace fake

using AgentAccess = SingletonTestAccess<CREZidodoraAgent>;

inline const char* kServicePath = "C:\\Program Files\\REZ\\REZidodora.exe";
inline const wchar_t* kServicePathW = L"C:\\Program Files\\REZ\\REZidodora.exe";

// What the host's callbacks saw, in order.
struct CallRecord {
    std::string shape;  // "counts", "codes", "text", "restart"
    uintptr_t user = 0;
    uint64_t a = 0, b = 0;
    int64_t c = 0, d = 0;
    std::string text;
    bool operator==(const CallRecord& o) const {
        return shape == o.shape && user == o.user && a == o.a && b == o.b && c == o.c && d == o.d &&
               text == o.text;
    }
};
inline std::ostream& operator<<(std::ostream& os, const CallRecord& r) {
    return os << r.shape << "(user " << r.user << ", " << r.a << ", " << r.b << ", " << r.c << ", "
              << r.d << ", \"" << r.text << "\")";
}

struct Recorder {
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<CallRecord>& Calls() {
        static std::vector<CallRecord> c;
        return c;
    }
    static void Add(const CallRecord& r) {
        std::lock_guard<std::mutex> lock(Mutex());
        Calls().push_back(r);
    }
    static std::vector<CallRecord> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<CallRecord> out;
        out.swap(Calls());
        return out;
    }
};

// A one-shot event between the threads of a test.
class Latch {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // False when the bound passed first.
    bool WaitOpen(int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, std::chrono::seconds(seconds), [this] { return open_; });
    }
private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

void REZ_STDCALL RecordCounts(uintptr_t user, uint64_t c1, uint64_t c2, uint32_t c3);
void REZ_STDCALL RecordCodes(uintptr_t user, uint64_t c1, uint64_t c2, int32_t code1,
                             int32_t code2);
void REZ_STDCALL RecordText(uintptr_t user, const char* text, int32_t kind);
void REZ_STDCALL RecordRestart(int kind);

inline uintptr_t Addr(const void* f) { return reinterpret_cast<uintptr_t>(f); }
template <class F>
uintptr_t FnAddr(F f) {
    return reinterpret_cast<uintptr_t>(f);
}
template <class F>
void* FnPtr(F f) {
    return reinterpret_cast<void*>(f);
}

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override {
        AgentAccess::Destroy();
        fake::Reset();
        Recorder::Take();
    }
    static void Fresh() {
        AgentAccess::Destroy();
        fake::Reset();
        Recorder::Take();
        g_service_started = false;
        g_restart_count = 0;
    }
    static CREZidodoraAgent& Agent() { return CSingleton<CREZidodoraAgent>::Instance(); }

    // QVAP_Initialize with the service started, the service process running
    // and its endpoint registered; the posts and lines of it are cleared.
    void Connect(QVAP_RestartCallback cb = RecordRestart, const char* tag = "tag-1") {
        fake::AddProcess(rez::kServiceImageName, 1234);
        fake::SetServiceOwner(1234);
        ASSERT_TRUE(QVAP_Initialize(tag, kServicePath, cb, true));
        fake::ClearLogs();
        fake::ClearPosted();
    }
    void Ready() { ASSERT_TRUE(fake::DeliverFromService(fake::Message{MSG_SERVICE_READY, {}})); }
    // Hands the recorder callbacks over through a real start (sent, or
    // queued while the service is not ready); its post and lines are cleared.
    static void HandOverCallbacks() {
        HandOver(FnPtr(RecordCounts), FnPtr(RecordCodes), FnPtr(RecordText));
    }
    static void HandOver(void* counts, void* codes, void* text) {
        ASSERT_TRUE(QVAP_StartDownloadFile("u", "", "", 0, "handover", "t", 0, "", 0, counts, codes,
                                           text, 0, "e"));
        fake::ClearPosted();
        fake::ClearLogs();
    }
    static bool HasLog(const std::wstring& format) { return fake::CountLogs(format) > 0; }
};
