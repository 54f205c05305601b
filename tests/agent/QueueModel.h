// A session of random steps on one agent over the fake platform, checked
// against what a host is promised about its starts:
//   in order    the service receives the starts of one host thread in the
//               order they were made, a cancel after the start it cancels;
//   once        a start that returned true is received exactly once, unless
//               a cancel of it came later or the service died after it was
//               made (or before, and no retry has found it gone yet); one
//               that returned false is never received;
//   false       exactly when it can never be sent: a start made while the
//               service is not ready after a successful Initialize is held
//               (true), one made once nothing can bring the service back
//               (no endpoint, no process, no relaunch left) is false;
//   bounded     nothing is held once nothing can bring the service back,
//               and the retry timer stops.
// Steps: host calls (start, cancel, unpatch, UnInitialize, Initialize, also
// from two threads at once and from inside the restart callback), channel
// outcomes (taken, refused, full window, connection lost), service events
// (ready, stops and resumes reading, dies, registers again) and budget
// changes. Each session ends by bringing the service back and letting the
// queue drain, then checks what the service received. The choices come from
// a Chooser: a seeded generator in the unit test, the fuzzer's input in the
// fuzz target. Shared by tests/agent/QueueModelTest.cpp and
// tests/fuzz/AgentSequenceFuzz.cpp.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "REZidodoraAdapter.h"
#include "REZidodoraAgent.h"
#include "fake/FakePlatform.h"

namespace queuemodel {

// pick(n): a choice in [0, n).
using Chooser = std::function<int(int)>;

constexpr uint32_t kServicePid = 1234;
inline const char* const kPath = "C:\\svc\\REZidodora.exe";

struct Start {
    int thread = 0;
    int seq = 0;  // per thread, in call order
    bool result = false;
    bool may_be_lost = false;  // the service died after it was made
    bool cancelled = false;    // a cancel of it was made after it
};

class Session;
inline Session*& Current() {
    static Session* session = nullptr;
    return session;
}

class Session {
public:
    explicit Session(Chooser pick) : pick_(std::move(pick)) { Current() = this; }
    ~Session() {
        fake::SetFlushHook(nullptr);
        Current() = nullptr;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs up to steps steps, then the drain and the final checks; the
    // broken promises, one a line (empty: none).
    std::string Run(int steps) {
        fake::AddProcess(rez::kServiceImageName, kServicePid);
        fake::SetServiceOwner(kServicePid);
        fake::SetServicePipeFrames(static_cast<size_t>(1 + pick_(6)));
        fake::SetFlushHook([this] { OnFlush(); });
        for (int i = 0; i < steps && failures_.empty(); ++i) Step();
        if (failures_.empty()) Drain();
        return failures_;
    }

    // The restart callback: the signal that the service is replaced. A start
    // made inside it waits for the new service.
    static void REZ_STDCALL OnRestart(int kind) {
        Session* s = Current();
        if (!s) return;
        s->restarts_++;
        s->ready_ = false;
        s->process_ = true;  // the relaunch follows
        if (kind == 0 && s->restart_start_) {
            s->restart_start_ = false;
            const int id = s->MakeStart(0, true);
            if (!s->starts_[id].result)
                s->Fail("a start made in the restart callback was not held");
        }
    }

private:
    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failures_.empty()) failures_ = "steps:" + trace_ + "\n";
        failures_ += what + "\n";
    }
    void Trace(const std::string& step) {
        std::lock_guard<std::mutex> lock(mutex_);
        trace_ += " " + step;
    }

    CREZidodoraAgent& Agent() { return CSingleton<CREZidodoraAgent>::Instance(); }

    // Nothing can bring the service back: the endpoint is open, the service
    // said ready, it is gone with its process, no relaunch is left, and a
    // retry has had its chance to notice.
    bool Hopeless() const {
        return connected_ && ready_ && !registered_ && !process_ && noticed_ &&
               g_restart_count >= budget_;
    }

    // A start of thread, in its order; its index.
    int MakeStart(int thread, bool in_callback = false) {
        int id = 0, seq = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = static_cast<int>(starts_.size());
            seq = next_seq_[thread]++;
            // Made after the service died, before a retry could find it gone:
            // the agent learns that from its next post.
            starts_.push_back(Start{thread, seq, false, !registered_ && !noticed_, false});
        }
        const bool must_hold = !in_callback && started_ && connected_ && !ready_;
        const bool must_refuse = !in_callback && Hopeless();
        const size_t held = Agent().QueuedCount();
        const std::string url = "s" + std::to_string(id);
        const std::string name = "n" + std::to_string(id);
        const bool result = QVAP_StartDownloadFile(url.c_str(), "", "", 0, name.c_str(), "t", 0, "",
                                                   id, nullptr, nullptr, nullptr, 0, "e");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            starts_[id].result = result;
        }
        Trace(url + (result ? "+" : "-"));
        if (thread == 0 && must_hold && !result) Fail(url + ": held start returned false");
        if (thread == 0 && must_refuse) {
            if (result) Fail(url + ": start with nothing to bring the service back returned true");
            if (Agent().QueuedCount() > held)
                Fail(url + ": held with nothing to bring the service back");
        }
        return id;
    }

    void Cancel() {
        if (starts_.empty()) return;
        const int id = pick_(static_cast<int>(starts_.size()));
        starts_[id].cancelled = true;
        const std::string name = "n" + std::to_string(id);
        const bool result = QVAP_CancelDownloadFile("u", name.c_str(), true, id);
        if (Hopeless() && result)
            Fail(name + ": cancel with nothing to bring the service back returned true");
    }

    // A notification callback that re-initialises.
    static void REZ_STDCALL Reinitialise(uintptr_t, uint64_t, uint64_t, uint32_t) {
        QVAP_Initialize("tag", kPath, &Session::OnRestart, true);
    }

    // QVAP_UnInitialize on one thread while a notification's callback on
    // another, which the close waits for, initialises again.
    void CloseWhileACallbackReinitialises() {
        QVAP_StartUnpatchFile("p", "q", 0, 0, reinterpret_cast<void*>(&Session::Reinitialise),
                              nullptr);  // handed over when sent
        const uint64_t callback = reinterpret_cast<uintptr_t>(&Session::Reinitialise);
        // The ready notification first, when it can be heard: the close may
        // then wait for a replay's post too.
        const bool with_ready = connected_ && registered_;
        std::thread closer([] { QVAP_UnInitialize("bye"); });
        std::thread notifier([callback, with_ready] {
            if (with_ready) fake::DeliverFromService(fake::Message{MSG_SERVICE_READY, {}});
            fake::DeliverFromService(fake::Message{
                MSG_NOTIFY_COUNTS,
                {fake::U64(callback), fake::U64(1), fake::U64(2), fake::U64(3), fake::U32(4)}});
        });
        closer.join();
        notifier.join();
        // Which came first is the threads' affair: the model takes the outcome.
        connected_ = fake::OpenEndpoints() > 0;
        ready_ = Agent().IsServiceReady();
        started_ = started_ || connected_;
        process_ = true;  // an Initialize launched it if none ran
        noticed_ = false;
    }

    // Two host threads at once: starts on one; starts, a cancel or the
    // ready notification on the other.
    void Burst() {
        int other = pick_(3);
        // The cancel is of a start made before the burst.
        const int earlier = starts_.empty() ? -1 : pick_(static_cast<int>(starts_.size()));
        if (other == 1 && earlier < 0) other = 0;
        if (other == 1) starts_[earlier].cancelled = true;
        const std::string earlier_name = "n" + std::to_string(earlier);
        std::thread a([this] {
            for (int i = 0; i < 3; ++i) MakeStart(1);
        });
        std::thread b([this, other, earlier_name] {
            if (other == 0) {
                for (int i = 0; i < 3; ++i) MakeStart(2);
            } else if (other == 1) {
                QVAP_CancelDownloadFile("u", earlier_name.c_str(), false, 0);
            } else {
                DeliverReady();
            }
        });
        a.join();
        b.join();
    }

    void DeliverReady() {
        // Heard only while the endpoint is open and the service registered.
        if (connected_ && registered_) {
            fake::DeliverFromService(fake::Message{MSG_SERVICE_READY, {}});
            ready_ = true;
        }
    }

    void Die() {
        fake::DropUnread();
        fake::SetServiceRegistered(false);
        fake::SetServiceWindowAlive(false);
        fake::EndProcesses(rez::kServiceImageName);
        registered_ = false;
        process_ = false;
        noticed_ = false;
        for (Start& s : starts_) s.may_be_lost = true;
        restart_start_ = pick_(2) == 0;  // the host answers the relaunch with a start
    }

    // What the service does while QVAP_UnInitialize waits for it to read.
    void OnFlush() {
        if (registered_ && pick_(3) != 0) {
            fake::SetServiceReading(true);
        } else {
            Die();
        }
    }

    void Tick() {
        fake::FireTimers();
        if (connected_) noticed_ = true;
    }

    void Initialize(bool may_fail = true) {
        process_ = true;  // launched when none runs, whether the endpoint opens or not
        if (may_fail && pick_(8) == 0) {
            fake::SetInitResult(5);  // the endpoint cannot be opened
            if (QVAP_Initialize("tag", kPath, &Session::OnRestart, true))
                Fail("Initialize with a failing endpoint returned true");
            fake::SetInitResult(0);
            return;
        }
        const bool was = connected_;
        const bool ok = QVAP_Initialize("tag", kPath, &Session::OnRestart, true);
        if (ok == was) Fail(was ? "a second Initialize connected" : "Initialize failed");
        if (ok) {
            connected_ = true;
            started_ = true;
            noticed_ = false;
        }
    }

    void Step() {
        static const char* const kNames[] = {
            "start",    "start", "start", "start",   "cancel",       "unpatch", "uninit",
            "init",     "init",  "ready", "ready",   "stop-reading", "read",    "die",
            "register", "tick",  "tick",  "outcome", "budget",       "host"};
        const int step = pick_(20);
        Trace(kNames[step]);
        switch (step) {
            case 0:
            case 1:
            case 2:
            case 3: MakeStart(0); break;
            case 4: Cancel(); break;
            case 5: QVAP_StartUnpatchFile("p", "q", 0, 0, nullptr, nullptr); break;
            case 6:
                QVAP_UnInitialize("bye");
                connected_ = false;
                break;
            case 7:
            case 8: Initialize(); break;
            case 9:
            case 10: DeliverReady(); break;
            case 11: fake::SetServiceReading(false); break;
            case 12: fake::SetServiceReading(true); break;
            case 13: Die(); break;
            case 14:
                if (process_) {  // the launched service registers its endpoint
                    fake::SetServiceRegistered(true);
                    fake::SetServiceWindowAlive(true);
                    registered_ = true;
                }
                break;
            case 15:
            case 16: Tick(); break;
            case 17: {
                static const CShareAgent::PostResult kOutcomes[] = {
                    CShareAgent::PostResult::kPosted, CShareAgent::PostResult::kRefused,
                    CShareAgent::PostResult::kTimeout, CShareAgent::PostResult::kConnectionLost};
                const int outcome = pick_(4);
                Trace(PostResultName(kOutcomes[outcome]));
                fake::SetPutMsgResult(kOutcomes[outcome]);
                break;
            }
            case 18:
                budget_ = pick_(4);
                Trace(std::to_string(budget_));
                QVAP_SetRestartMaxCount(budget_);
                noticed_ = false;
                break;
            default: {
                const int which = pick_(4);
                Trace(which < 2 ? "burst" : which == 2 ? "restart-start" : "close-reinit");
                if (which < 2) Burst();
                else if (which == 2) restart_start_ = true;
                else CloseWhileACallbackReinitialises();
                break;
            }
        }
        if (Hopeless()) {
            if (Agent().QueuedCount() != 0)
                Fail("starts held with nothing to bring the service back");
            Tick();
            if (fake::ArmedTimers() > 1)
                Fail("the retry timer runs with nothing to bring the service back");
        }
    }

    // The service comes back and reads; the queue drains.
    void Drain() {
        restart_start_ = false;
        fake::SetPutMsgResult(CShareAgent::PostResult::kPosted);
        if (!process_) {
            fake::AddProcess(rez::kServiceImageName, kServicePid);
            process_ = true;
        }
        fake::SetServiceRegistered(true);
        fake::SetServiceWindowAlive(true);
        registered_ = true;
        fake::SetServiceReading(true);
        if (!connected_) Initialize(false);
        if (!ready_) DeliverReady();
        for (int i = 0; i < 3; ++i) Tick();
        Check();
    }

    void Check() {
        std::map<int, int> received;  // start index -> position
        std::map<int, int> cancel_at;
        const std::vector<fake::Message> posted = fake::Posted();
        for (size_t i = 0; i < posted.size(); ++i) {
            const fake::Message& m = posted[i];
            if (m.id == MSG_START_DOWNLOAD && m.fields.size() > 1 && m.fields[1].str.size() > 1 &&
                m.fields[1].str[0] == 's') {
                const int id = std::stoi(m.fields[1].str.substr(1));
                if (received.count(id)) Fail(m.fields[1].str + ": received twice");
                received[id] = static_cast<int>(i);
            }
            if (m.id == MSG_CANCEL_DOWNLOAD && m.fields.size() > 1 && m.fields[1].str.size() > 1 &&
                m.fields[1].str[0] == 'n' && !cancel_at.count(std::stoi(m.fields[1].str.substr(1))))
                cancel_at[std::stoi(m.fields[1].str.substr(1))] = static_cast<int>(i);
        }
        std::map<int, std::pair<int, int>> last;  // thread -> (seq, start index) last received
        std::vector<std::pair<int, int>> order(received.begin(), received.end());
        std::sort(order.begin(), order.end(),
                  [](const std::pair<int, int>& x, const std::pair<int, int>& y) {
                      return x.second < y.second;
                  });
        std::string seen;
        for (const auto& r : order) seen += " s" + std::to_string(r.first);
        for (const auto& r : order) {
            const Start& s = starts_[r.first];
            const std::string url = "s" + std::to_string(r.first);
            if (!s.result) Fail(url + ": returned false, yet received");
            auto it = last.find(s.thread);
            if (it != last.end() && it->second.first > s.seq)
                Fail(url + ": arrived after s" + std::to_string(it->second.second) + "; received" +
                     seen);
            last[s.thread] = {s.seq, r.first};
            auto c = cancel_at.find(r.first);
            if (c != cancel_at.end() && c->second < r.second)
                Fail(url + ": received after its cancel");
        }
        for (size_t id = 0; id < starts_.size(); ++id) {
            const Start& s = starts_[id];
            if (s.result && !s.cancelled && !s.may_be_lost && !received.count(static_cast<int>(id)))
                Fail("s" + std::to_string(id) + ": returned true, never received");
        }
        if (Agent().QueuedCount() != 0) Fail("entries still held after the drain");
    }

    Chooser pick_;
    std::mutex mutex_;  // starts_ and failures_ from the burst's threads
    std::vector<Start> starts_;
    std::map<int, int> next_seq_;
    std::string failures_;
    std::string trace_;  // the steps taken, for the report
    // The world as the session made it.
    bool connected_ = false;
    bool started_ = false;            // an Initialize connected once (g_service_started)
    std::atomic<bool> ready_{false};  // the service said ready since its last relaunch
    bool registered_ = true;
    bool process_ = true;
    bool noticed_ = false;  // a tick ran on an open endpoint since the world last changed
    bool restart_start_ = false;
    int budget_ = 10;
    int restarts_ = 0;
};

}  // namespace queuemodel
