// The owner of an outbound connection's state (pontil::OutboundLink) on one
// thread and a clock of the fuzzer's: posts counted, acknowledgements true
// and bogus, requests with their replies (also late, doubled and for nobody),
// breaks, stops, and waits for the window, some of them made from inside a
// read, as another thread would while the reader holds the token. Waits let
// the fuzzer's time pass; a read delivers what the input says, or lets time
// pass to its deadline. Checked against a model: the window counts what was
// sent and acknowledged, a reply reaches exactly its waiter while it waits,
// each wait ends for the reason it reports, the token has one holder and is
// free whenever no read runs, and a wait that timed out shortens the next
// until an acknowledgement comes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pontil/OutboundLink.h"
#include "rez/Mutex.h"

namespace {

FuzzedDataProvider* g_in = nullptr;
uint32_t g_now = 0;

struct FuzzSync {
    using Mutex = rez::Mutex;
    using Lock = rez::MutexLock;
    struct Condition {};
    // Nobody else runs: a wait is time passing, at most to its bound.
    static void Wait(Lock&, Condition&, uint32_t ms) {
        if (ms == 0) abort();  // a wait without a bound never ends
        g_now += g_in->ConsumeIntegralInRange<uint32_t>(1, ms);
    }
    static void WakeAll(Condition&) {}
    static uint32_t Now() { return g_now; }
};
using Link = pontil::OutboundLink<FuzzSync>;
using Awaited = Link::Awaited;

constexpr uint32_t kMaxUnacked = 4;
constexpr uint32_t kStalledWaitMs = 7;

struct Waiter {
    pontil::ReplyWaiter state;
    uint32_t id = 0;
    bool registered = true;  // between Expect and Forget or the end of its wait
    std::vector<uint8_t> given;
};

struct Model {
    Link link{kMaxUnacked, kStalledWaitMs};
    uint32_t sent = 0, acked = 0;
    bool stalled = false;
    bool broken = false;
    bool stop = false;
    int reads_running = 0;
    std::vector<std::unique_ptr<Waiter>> waiters;

    void CheckWindow() {
        if (link.Unacknowledged() != sent - acked) abort();
    }
    Waiter* Registered(uint32_t id) {
        for (auto& w : waiters)
            if (w->registered && w->id == id) return w.get();
        return nullptr;
    }
    uint32_t SomeId() {
        if (!waiters.empty() && g_in->ConsumeBool())
            return waiters[g_in->ConsumeIntegralInRange<size_t>(0, waiters.size() - 1)]->id;
        return g_in->ConsumeIntegralInRange<uint32_t>(0, 8);
    }
    void Step(int depth);
    void Read(uint32_t until, int depth);
    void AwaitReply(Waiter* w, int depth);
    void AwaitWindow(int depth);
};

Model* g_model = nullptr;

// What a read brings: a few events, then, if none came, the read's deadline.
void Model::Read(uint32_t until, int depth) {
    ++reads_running;
    // The token is held: nobody else may take it.
    if (link.WithIdleToken([](const Link::ReaderToken&) { abort(); })) abort();
    bool came = false;
    const int events = g_in->ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < events && g_in->remaining_bytes() > 0; ++i) {
        came = true;
        Step(depth + 1);
    }
    if (!came && static_cast<int32_t>(until - g_now) > 0) g_now = until;
    --reads_running;
}

void Model::AwaitReply(Waiter* w, int depth) {
    const uint32_t entered = g_now;
    const uint32_t deadline = g_now + g_in->ConsumeIntegralInRange<uint32_t>(0, 50);
    stop = false;
    bool last_stop = false;
    const Awaited result = link.AwaitReply(
        w->id, w->state, deadline,
        [&] {
            last_stop = stop;
            return last_stop;
        },
        [&](const Link::ReaderToken&, uint32_t until) {
            if (until != deadline) abort();  // a request's read goes to its deadline
            Read(until, depth);
        });
    (void)entered;
    w->registered = false;
    // The reason it reports is the one that held when it ended.
    if ((result == Awaited::kReplied) != w->state.done) abort();
    if (result == Awaited::kReplied && w->state.reply != w->given) abort();
    if (result == Awaited::kFailed && (!w->state.failed || w->state.done)) abort();
    if (result == Awaited::kStopped && (!last_stop || w->state.done || w->state.failed)) abort();
    if (result == Awaited::kTimedOut &&
        (pontil::TicksLeft(deadline, g_now) != 0 || w->state.done || w->state.failed))
        abort();
    // Forgotten: a reply now finds nobody.
    const uint8_t late = 1;
    if (link.Replied(w->id, &late, 1)) abort();
}

void Model::AwaitWindow(int depth) {
    const uint32_t entered = g_now;
    const uint32_t deadline = g_now + g_in->ConsumeIntegralInRange<uint32_t>(0, 50);
    const bool stalled_at_entry = stalled;
    const uint32_t sent_at_entry = sent;
    bool nested_time = false;
    const bool open = link.AwaitWindow(
        deadline, [&] { return broken; },
        [&](const Link::ReaderToken&) { return g_in->ConsumeBool(); },
        [&](const Link::ReaderToken&, uint32_t until) {
            const uint32_t before = g_now;
            Read(until, depth);
            nested_time = nested_time || g_now != before;
        });
    const bool shut = sent - acked >= kMaxUnacked;
    // Open when it returned, unless a post went out meanwhile.
    if (open && (broken || (shut && sent == sent_at_entry))) abort();
    if (!open && !broken) {
        if (!shut) abort();  // false with the window open and nothing broken
        if (pontil::TicksLeft(deadline, g_now) != 0 && !stalled_at_entry) abort();
        // After a wait that timed out, the next one is short.
        if (stalled_at_entry && !nested_time && g_now - entered > kStalledWaitMs) abort();
        stalled = true;
    }
}

void Model::Step(int depth) {
    switch (g_in->ConsumeIntegralInRange<int>(0, 10)) {
        case 0:
            link.CountSent();
            ++sent;
            break;
        case 1: {  // an acknowledgement, mostly a plausible one
            const uint32_t count = g_in->ConsumeBool()
                                       ? acked + g_in->ConsumeIntegralInRange<uint32_t>(0, 6)
                                       : g_in->ConsumeIntegral<uint32_t>();
            link.Acknowledged(count);
            const uint32_t gained = count - acked;
            if (static_cast<int32_t>(gained) > 0 && gained <= sent - acked) acked = count;
            stalled = false;
            break;
        }
        case 2: {  // a reply, for a waiter or for nobody
            const uint32_t id = SomeId();
            const std::string bytes = g_in->ConsumeRandomLengthString(8);
            Waiter* w = Registered(id);
            const bool expect = w && !w->state.done;
            const bool taken =
                link.Replied(id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            if (taken != expect) abort();
            if (taken) w->given.assign(bytes.begin(), bytes.end());
            break;
        }
        case 3:  // the connection breaks
            link.Fail();
            broken = true;
            for (auto& w : waiters)
                if (w->registered) w->state.failed = true;
            break;
        case 4: stop = true; break;
        case 5: link.Wake(); break;
        case 6: {  // a request about to be written
            if (waiters.size() >= 16) break;
            auto w = std::make_unique<Waiter>();
            w->id = link.Expect(&w->state);
            if (w->id == 0 || Registered(w->id)) abort();
            waiters.push_back(std::move(w));
            break;
        }
        case 7: {  // a registered request waits for its reply
            if (depth > 2) break;
            for (auto& w : waiters) {
                if (w->registered && g_in->ConsumeBool()) {
                    AwaitReply(w.get(), depth);
                    break;
                }
            }
            break;
        }
        case 8:
            if (depth <= 2) AwaitWindow(depth);
            break;
        case 9: {  // a request given up before its wait
            for (auto& w : waiters) {
                if (w->registered && g_in->ConsumeBool()) {
                    link.Forget(w->id);
                    w->registered = false;
                    break;
                }
            }
            break;
        }
        default: {
            bool ran = false;
            const bool idle = link.WithIdleToken([&](const Link::ReaderToken&) {
                ran = true;
                if (link.WithIdleToken([](const Link::ReaderToken&) {}))
                    abort();  // held while f runs
            });
            if (idle != (reads_running == 0) || ran != idle) abort();
            break;
        }
    }
    CheckWindow();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    g_in = &in;
    g_now = in.ConsumeIntegral<uint32_t>();  // any start, also just before the wrap
    Model model;
    g_model = &model;
    while (in.remaining_bytes() > 0) model.Step(0);
    // Every read has ended: the token is free.
    if (!model.link.WithIdleToken([](const Link::ReaderToken&) {})) abort();
    for (auto& w : model.waiters)
        if (w->registered) model.link.Forget(w->id);
    g_model = nullptr;
    g_in = nullptr;
    return 0;
}
