// Helpers of the end-to-end tests: a real host (the test program), the real
// DLL, the real channel and real service processes under Wine.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HostKit.h"
#include "pontil/ShareMsg.h"

namespace e2e {

constexpr uint32_t kWaitMs = 20000;  // generous bound of every wait

// One decoded line of the service's trace.
struct TraceLine {
    std::string dir, id, error;
    std::vector<std::string> fields;  // each field's JSON object, as written
};

std::vector<TraceLine> ReadTrace(const std::string& path);
// Waits until pred holds for the trace's lines; the lines it held for, or
// the last lines read when it never held (and then *ok is false).
std::vector<TraceLine> WaitForTrace(const std::string& path,
                                    const std::function<bool(const std::vector<TraceLine>&)>& pred, bool* ok);
// The lines of one direction and id, in order.
std::vector<TraceLine> Select(const std::vector<TraceLine>& lines, const char* dir, const char* id);
// Index of the first line of that direction and id at or after from; -1 when none.
int IndexOf(const std::vector<TraceLine>& lines, const char* dir, const char* id, size_t from = 0);

// The fields of msg as the trace writes them: expected values are built as
// messages and compared field by field.
std::vector<std::string> FieldsOf(CShareMsg msg);

// Runs rez_forge (next to the test) with a script sent to endpoint; returns
// its exit code, or -1 when it could not be run or did not end in time.
int RunForge(const std::string& script, const char* endpoint);
// Runs a program with a command line and waits up to timeout_ms; its exit
// code, or -1 (then it was killed).
int RunAndWait(const std::wstring& program, const std::wstring& args, uint32_t timeout_ms);

// Thread-safe list of events that host callbacks record, with waiting.
class Recorder {
public:
    void Add(const std::string& event);
    // Waits until pred holds for the events so far.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, uint32_t ms = kWaitMs);
    bool WaitForEvent(const std::string& event, uint32_t ms = kWaitMs);
    std::vector<std::string> Events();
    size_t Count(const std::string& event);
private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// Kills every service process before the program's tests and after them,
// also when a test failed.
// stop runs first at the end (a host disconnects the adapter there, so that
// its supervisor relaunches nothing while we kill).
class ServiceReaper : public ::testing::Environment {
public:
    explicit ServiceReaper(std::function<void()> stop = {}) : stop_(std::move(stop)) {}
    void SetUp() override { hostkit::KillAllServices(); }
    void TearDown() override;
private:
    std::function<void()> stop_;
};

std::string Hex64(uint64_t v);  // "0x..." for scripts

}  // namespace e2e
