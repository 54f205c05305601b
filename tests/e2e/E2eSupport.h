// Helpers of the end-to-end tests: a real host (the test program), the real
// DLL, the real channel and real service processes under Wine.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HostKit.h"
#include "pontil/ShareMsg.h"
#include "rez/Mutex.h"
#include "rez/Protocol.h"

namespace e2e {

constexpr uint32_t kWaitMs = 20000;  // generous bound of every wait

// The longest an export may take whatever a peer does: a post or a start,
// and the completed-size query. Checked with kBoundSlackMs on top, for a
// loaded machine's scheduling: the checks catch waits of seconds.
constexpr uint32_t kPostBoundMs = 250;
constexpr uint32_t kQueryBoundMs = 5000;
constexpr uint32_t kBoundSlackMs = 250;

// A message id as the trace and the scripts write it: "0x1001".
inline std::string Id(uint32_t id) { return hostkit::MessageId(id); }

// One decoded line of the service's trace.
struct TraceLine {
    std::string dir, id;
    std::string ignored;              // why a received message was not acted on
    std::string why;                  // of an "error" line
    std::vector<std::string> fields;  // each field's JSON object, as written
};

std::vector<TraceLine> ReadTrace(const std::string& path);
// Waits until pred holds for the trace's lines; the lines it held for, or
// the last lines read when it never held (and then *ok is false).
std::vector<TraceLine> WaitForTrace(const std::string& path,
                                    const std::function<bool(const std::vector<TraceLine>&)>& pred,
                                    bool* ok);
// The lines of one direction and id, in order.
std::vector<TraceLine> Select(const std::vector<TraceLine>& lines, const char* dir,
                              const std::string& id);
// Index of the first line of that direction and id at or after from; -1 when none.
int IndexOf(const std::vector<TraceLine>& lines, const char* dir, const std::string& id,
            size_t from = 0);

// Waits until the trace has a line of that direction and id at or after
// line from; false when none came within kWaitMs.
bool WaitForLine(const std::string& path, const char* dir, uint32_t id, size_t from = 0);

// The fields of msg as the trace writes them: expected values are built as
// messages and compared field by field.
std::vector<std::string> FieldsOf(CShareMsg msg);

// Runs rez_forge (next to the test) with a script sent to endpoint; returns
// its exit code, or -1 when it could not be run or did not end in time.
inline int RunForge(const std::string& script, const wchar_t* endpoint) {
    return hostkit::RunForge(script, endpoint, kWaitMs);
}

// A rez_forge process that runs on its own until it ends or is killed (at
// the latest by the destructor).
class ForgeProcess {
public:
    // Writes the script to a file and starts rez_forge with args before it.
    ForgeProcess(const std::wstring& args, const std::string& script);
    ~ForgeProcess() { Kill(); }
    ForgeProcess(const ForgeProcess&) = delete;
    ForgeProcess& operator=(const ForgeProcess&) = delete;
    bool started() const { return process_ != nullptr; }
    void Kill();
private:
    void* process_ = nullptr;
};
using hostkit::RunAndWait;

// Thread-safe list of events that host callbacks record, with waiting.
class Recorder {
public:
    void Add(const std::string& event);
    // The notification shapes' arguments as one event each: "counts <user>
    // <a> <b> <c>", "codes <user> <a> <b> <code1> <code2>", "text <user> [<text>] <kind>".
    void AddCounts(uintptr_t user, uint64_t a, uint64_t b, uint32_t c);
    void AddCodes(uintptr_t user, uint64_t a, uint64_t b, int32_t code1, int32_t code2);
    void AddText(uintptr_t user, const char* text, int32_t kind);
    // Waits until pred holds for the events so far.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 uint32_t ms = kWaitMs);
    bool WaitForEvent(const std::string& event, uint32_t ms = kWaitMs);
    std::vector<std::string> Events();
    size_t Count(const std::string& event);
private:
    rez::Mutex mutex_;
    std::condition_variable cv_;  // an event was added
    std::vector<std::string> events_ GUARDED_BY(mutex_);
};

// Kills every service process before the program's tests and after them,
// also when a test failed.
// stop runs first at the end (a host disconnects the adapter there, so that
// its supervisor relaunches nothing while we kill).
class ServiceReaper : public ::testing::Environment {
public:
    explicit ServiceReaper(std::function<void()> stop = {}) : stop_(std::move(stop)) {}
    // Also checks that a service named by REZ_SERVICE_DIR is of the other
    // bitness than this host: a pair that would silently test the same
    // bitness fails instead.
    void SetUp() override;
    void TearDown() override;
private:
    std::function<void()> stop_;
};

// Names a parameterised test by its row's name, its letters and digits only
// (a test name allows nothing else): INSTANTIATE_TEST_SUITE_P(..., RowName()).
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        std::string name;
        for (const char* c = info.param.name; *c; ++c)
            if (isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    }
};

std::string Hex64(uint64_t v);  // "0x..." for scripts

// The user value, as a callback prints it, that a notification's 64-bit
// user field gives: the 32-bit library passes its low 32 bits, the 64-bit
// library all 64. A host value comes back sign-extended to 64 bits.
std::string UserOfField(uint64_t field);
std::string UserOfHostValue(int host_value);

// The PE machine of an image (0x14c i386, 0x8664 x86-64), 0 when unreadable.
uint16_t ImageMachine(const std::string& path);
// The library's log of this host, as UTF-8 text (empty when none).
std::string ReadHostLog();

}  // namespace e2e
