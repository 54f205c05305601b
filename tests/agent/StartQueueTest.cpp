// The pending queue's state machine, one transition a row: from a state
// (reached by the events its name lists), one event gives the next state,
// the actions and what stays held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StartQueue.h"

using namespace startqueue;

namespace {

QueuedCommand Cmd(const std::string& name, bool cancel = false) {
    QueuedCommand c;
    c.is_cancel = cancel;
    c.task.url = name;
    c.task.full_name = name;
    return c;
}

Event Start(const std::string& name) {
    Event e;
    e.kind = EventKind::kStart;
    e.command = Cmd(name);
    return e;
}
Event Refused(const std::string& name) {  // a null text, or a message that never fits
    Event e = Start(name);
    e.complete = false;
    return e;
}
Event Unstarted(const std::string& name) {  // before an Initialize started the service
    Event e = Start(name);
    e.service_started = false;
    return e;
}
Event Cancel(const std::string& name) {
    Event e;
    e.kind = EventKind::kCancel;
    e.command = Cmd(name, true);
    return e;
}
Event NullUrlCancel(const std::string& name) {
    Event e = Cancel(name);
    e.complete = false;
    return e;
}
Event Of(EventKind kind) {
    Event e;
    e.kind = kind;
    return e;
}
Event Posted(const std::string& name, Post result, bool recoverable = true) {
    Event e;
    e.kind = EventKind::kPosted;
    e.command = Cmd(name);
    e.result = result;
    e.recoverable = recoverable;
    return e;
}
const Event kReady = Of(EventKind::kReady);
const Event kRelaunch = Of(EventKind::kRelaunch);
const Event kClosing = Of(EventKind::kClosing);
const Event kOpened = Of(EventKind::kOpened);
const Event kTick = Of(EventKind::kRetryTick);

// Actions as one line: the reply, then each action that is set.
std::string Describe(const Actions& a) {
    std::vector<std::string> parts;
    if (a.log_deleted) parts.push_back("deleted " + a.deleted);
    switch (a.reply) {
        case Actions::Reply::kNone: break;
        case Actions::Reply::kSend: parts.push_back("send"); break;
        case Actions::Reply::kTrue: parts.push_back("true"); break;
        case Actions::Reply::kFalse: parts.push_back("false"); break;
    }
    if (a.wait_for_post) parts.push_back("wait");
    if (a.flush) parts.push_back("flush");
    if (a.dropped) parts.push_back("drop " + std::to_string(a.dropped));
    if (a.post)
        parts.push_back(std::string("post ") + (a.entry.is_cancel ? "cancel " : "") +
                        a.entry.task.full_name);
    if (a.arm_retry) parts.push_back("arm");
    if (a.stop_retry) parts.push_back("stop");
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

std::string Held(const StartQueue& q) {
    std::string out;
    for (const QueuedCommand& c : q.entries())
        out += (out.empty() ? "" : " ") + std::string(c.is_cancel ? "-" : "") + c.task.full_name;
    return out;
}

struct Row {
    const char* from;         // how the state is reached
    std::vector<Event> path;  // the events that reach it, from an open endpoint
    Event event;
    State to;
    const char* actions;
    const char* held;  // what stays queued, oldest first ("-x" a cancel)
};

}  // namespace

TEST(StartQueueTable, EachStateAnswersEachEvent) {
    const Event a = Start("a"), b = Start("b");
    using S = State;
    using P = Post;
    // clang-format off
    const Row rows[] = {
        // not ready: starts are held, cancels delete and go at once
        {"not ready",                {},                                  a,                  S::kNotReady,  "true",              "a"},
        {"not ready",                {},                                  Refused("a"),       S::kNotReady,  "false",             ""},
        {"not ready",                {},                                  Unstarted("a"),     S::kNotReady,  "false",             ""},
        {"not ready, a b a held",    {a, b, a},                           Cancel("a"),        S::kNotReady,  "deleted a, send",   "b a"},
        {"not ready, a held",        {a},                                 Cancel("x"),        S::kNotReady,  "send",              "a"},
        {"not ready, a held",        {a},                                 NullUrlCancel("a"), S::kNotReady,  "deleted a, send",   ""},
        {"not ready, a b held",      {a, b},                              kReady,             S::kReplaying, "post a",            "b"},
        {"not ready, nothing held",  {},                                  kReady,             S::kReady,     "",                  ""},
        {"not ready",                {},                                  kTick,              S::kNotReady,  "",                  ""},
        {"not ready, a held",        {a},                                 kClosing,           S::kNotReady,  "",                  "a"},
        // ready: everything goes at once
        {"ready",                    {kReady},                            a,                  S::kReady,     "send",              ""},
        {"ready",                    {kReady},                            Cancel("a"),        S::kReady,     "send",              ""},
        {"ready",                    {kReady},                            kReady,             S::kReady,     "",                  ""},
        {"ready",                    {kReady},                            kRelaunch,          S::kNotReady,  "",                  ""},
        {"ready",                    {kReady},                            kClosing,           S::kReady,     "",                  ""},
        {"ready, a sent at once",    {kReady, Of(EventKind::kSent)},      kClosing,           S::kReady,     "flush",             ""},
        // replaying: a is out, b held; new ones go behind
        {"replaying a, b held",      {a, b, kReady},                      Start("c"),         S::kReplaying, "true",              "b c"},
        {"replaying a, b held",      {a, b, kReady},                      Refused("c"),       S::kReplaying, "false",             "b"},
        {"replaying a, b held",      {a, b, kReady},                      Cancel("b"),        S::kReplaying, "deleted b, true",   "-b"},
        {"replaying a, b held",      {a, b, kReady},                      Cancel("a"),        S::kReplaying, "true",              "b -a"},
        {"replaying a, b held",      {a, b, kReady},                      NullUrlCancel("b"), S::kReplaying, "deleted b, send",   ""},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kTaken), S::kReplaying, "post b",        ""},
        {"replaying a",              {a, kReady},                         Posted("a", P::kTaken), S::kReady, "",                  ""},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kWindowFull), S::kStalled, "arm",        "a b"},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kNoPeer), S::kStalled, "arm",            "a b"},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kConnectionLost), S::kStalled, "arm",    "a b"},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kEndpointClosed), S::kStalled, "arm",    "a b"},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kTooLarge), S::kStalled, "arm",          "a b"},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kNoPeer, false), S::kReady, "drop 2",    ""},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kConnectionLost, false), S::kReady, "drop 2", ""},
        {"replaying a, b held",      {a, b, kReady},                      Posted("a", P::kWindowFull, false), S::kStalled, "arm", "a b"},
        {"replaying a, b held",      {a, b, kReady},                      kClosing,           S::kReplaying, "wait",              "b"},
        {"replaying a, b held",      {a, b, kReady},                      kTick,              S::kReplaying, "",                  "b"},
        {"replaying a, b held",      {a, b, kReady},                      kRelaunch,          S::kNotReady,  "",                  "b"},
        {"relaunched while a was out", {a, b, kReady, kRelaunch},         Posted("a", P::kWindowFull), S::kNotReady, "",          "a b"},
        {"relaunched while a was out", {a, b, kReady, kRelaunch},         Posted("a", P::kTaken), S::kNotReady, "",               "b"},
        {"relaunched while a was out", {a, b, kReady, kRelaunch},         kReady,             S::kReplaying, "",                  "b"},
        {"closing while a was out",  {a, b, kReady, kClosing},            Posted("a", P::kTaken), S::kStalled, "",                "b"},
        {"closing, a taken",         {a, b, kReady, kClosing, Posted("a", P::kTaken)}, kClosing, S::kStalled, "flush",            "b"},
        {"closing, a not taken",     {a, b, kReady, kClosing, Posted("a", P::kEndpointClosed)}, kClosing, S::kStalled, "",       "a b"},
        // stalled: a waits in front, the timer retries
        {"stalled on a, b held",     {a, b, kReady, Posted("a", P::kWindowFull)}, kTick,     S::kReplaying, "post a",            "b"},
        {"stalled on a, b held",     {a, b, kReady, Posted("a", P::kWindowFull)}, Start("c"), S::kStalled,  "true",              "a b c"},
        {"stalled on a, b held",     {a, b, kReady, Posted("a", P::kWindowFull)}, Cancel("a"), S::kStalled, "deleted a, true",   "b -a"},
        {"stalled on a, b held",     {a, b, kReady, Posted("a", P::kWindowFull)}, kReady,    S::kStalled,   "",                  "a b"},
        {"stalled on a, b held",     {a, b, kReady, Posted("a", P::kWindowFull)}, kRelaunch, S::kNotReady,  "stop",              "a b"},
        {"stalled on a, b held",     {a, b, kReady, Posted("a", P::kWindowFull)}, kClosing,  S::kStalled,   "stop",              "a b"},
        {"stalled after posting a",  {a, b, kReady, Posted("a", P::kTaken), Posted("b", P::kWindowFull)}, kClosing, S::kStalled, "flush, stop", "b"},
        {"stalled, closed",          {a, kReady, Posted("a", P::kWindowFull), kClosing}, kTick, S::kStalled, "",                 "a"},
        {"stalled, closed",          {a, kReady, Posted("a", P::kWindowFull), kClosing}, kOpened, S::kStalled,   "arm",          "a"},
        {"stalled, closed",          {a, kReady, Posted("a", P::kWindowFull), kClosing}, Start("c"), S::kStalled, "true",        "a c"},
        {"stalled, a cancelled, its cancel out", {a, kReady, Posted("a", P::kWindowFull), Cancel("a"), kTick}, Posted("a", P::kTaken), S::kReady, "stop", ""},
    };
    // clang-format on
    int line = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("row " + std::to_string(++line) + ": " + row.from);
        StartQueue q;
        q.Step(kOpened);
        for (const Event& e : row.path) q.Step(e);
        const Actions actions = q.Step(row.event);
        EXPECT_EQ(StateName(q.state()), std::string(StateName(row.to)));
        EXPECT_EQ(Describe(actions), row.actions);
        EXPECT_EQ(Held(q), row.held);
    }
}

// The retry timer runs exactly while the machine is stalled or replaying
// after a stall, at the period the channel's window is retried at.
TEST(StartQueueTable, RetryRunsFromTheStallUntilTheReplayEnds) {
    StartQueue q;
    q.Step(kOpened);
    q.Step(Start("a"));
    q.Step(Start("b"));
    q.Step(kReady);
    EXPECT_FALSE(q.retrying());
    q.Step(Posted("a", Post::kWindowFull));
    EXPECT_TRUE(q.retrying());
    q.Step(kTick);
    EXPECT_TRUE(q.retrying());  // posting a again
    q.Step(Posted("a", Post::kTaken));
    EXPECT_TRUE(q.retrying());  // posting b
    const Actions last = q.Step(Posted("b", Post::kTaken));
    EXPECT_TRUE(last.stop_retry);
    EXPECT_FALSE(q.retrying());
    EXPECT_EQ(q.state(), State::kReady);
}
