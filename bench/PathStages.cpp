// Where a post's and a 64 KiB notification's time goes, stage by stage, as
// Stages.cpp does for counts notifications: the raw message stands for the
// pipe; the other stages run the same code on the same bytes in loops here.
// Their sum beside the measured excess over the raw message shows how much
// of it the stages explain; the rest is the Wine server's requests and
// wakes, which the request counts of a server trace show.
#include "BenchHost.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "oskel/Oskel.h"
#include "pontil/ChannelFrame.h"
#include "pontil/FrameBuffer.h"
#include "rez/Messages.h"
#include "rez/Protocol.h"
#include "rezwin/SrwGuard.h"

namespace bench {

namespace {

// Microseconds per call of step, over loops calls.
template <typename F>
double PerCall(int loops, F step) {
    const double t0 = Now();
    for (int i = 0; i < loops; ++i) step(i);
    return (Now() - t0) * 1e6 / loops;
}

struct Stage {
    Stage(const char* n, std::function<void(int)> s) : name(n), step(std::move(s)) {}
    const char* name;
    std::function<void(int)> step;
    std::vector<std::pair<double, double>> rounds;
};

// per_message: the project's and the anchor's microseconds per message, by
// round; each row goes to figure.
void PathStages(const char* what, std::vector<Stage>& stages,
                const std::vector<std::pair<double, double>>& per_message, int loops,
                const std::function<void(const std::string&)>& figure) {
    std::vector<std::pair<double, double>> raw, measured, excess, sum;
    for (const auto& round : per_message) {
        double total = 0;
        for (Stage& s : stages) {
            const double t = PerCall(loops, s.step);
            s.rounds.push_back({t, kNone});
            total += t;
        }
        raw.push_back({round.second, kNone});
        measured.push_back({round.first, kNone});
        excess.push_back({round.first - round.second, kNone});
        sum.push_back({total, kNone});
    }
    const auto row = [&](const std::string& name,
                         const std::vector<std::pair<double, double>>& rounds) {
        figure(FigureJson(
            std::string("stage of ") + what + ": " + name, "us", "value", "<=", kNone, "median", "",
            rounds, "\"stage\":true,\"note\":\"" + std::to_string(loops) + " calls per round\""));
    };
    row("the raw message (the anchor)", raw);
    for (const Stage& s : stages) row(s.name, s.rounds);
    row("sum of the stages", sum);
    row("as measured, per message", measured);
    row("its excess over the raw message", excess);
    Say("stages of %s: %.1f us per message, %.1f us raw, the stages sum to %.1f us", what,
        measured.back().first, raw.back().first, sum.back().first);
}

}  // namespace

// The host's side of one QVAP_SetAccount post, and the service reader's
// work on it beyond the raw peer's (which reads, parses and traces as the
// service does).
void Host::PostStages(const std::vector<std::pair<double, double>>& rates) {
    const char* account = "bench-account@example";
    const std::wstring wide = CodeConversion::utf82t(account);
    CShareMsg post;
    rez::Encode(rez::SetAccount{wide, 1}, post);
    const std::vector<uint8_t> bytes = post.Serialize();
    const std::vector<uint8_t> frame = pontil::MakeFrame(pontil::FrameKind::kPost, 0, bytes);
    std::vector<uint8_t> out;
    // The adapter's lookup is answered from memory while its connection to
    // the service is open; the control endpoint's is once it has one too.
    CShareMsg unknown;
    unknown.id = 0;
    if (control_->PutMsg(control_->FindAgent(rez::kServiceEndpoint), unknown) !=
        CShareAgent::PostResult::kPosted)
        Fail("stages: the control endpoint cannot reach the service");
    rezwin::SrwLock lock;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    volatile size_t sink = 0;
    std::vector<Stage> stages = {
        {"text: the account converted to wide text",
         [&](int) { sink = sink + CodeConversion::utf82t(account).size(); }},
        {"encode: the message and its bytes",
         [&](int i) {
             CShareMsg m;
             rez::Encode(rez::SetAccount{wide, static_cast<uint32_t>(i)}, m);
             sink = sink + m.Serialize().size();
         }},
        {"lookup: the endpoint's lookup of the service, connected",
         [&](int) {
             if (!control_->FindAgent(rez::kServiceEndpoint))
                 Fail("stages: the service's endpoint is not found");
         }},
        {"frame: the frame made around the bytes",
         [&](int) {
             pontil::EncodeFrame(pontil::FrameKind::kPost, 0, bytes, &out);
             sink = sink + out.size();
         }},
        {"locks: nine uncontended SRW guards and one wake",
         [&](int) {
             for (int k = 0; k < 9; ++k) rezwin::SrwGuard guard(lock);
             ::WakeAllConditionVariable(&cv);
         }},
        {"service: the held copy, the frame parsed twice, the message decoded",
         [&](int) {
             const std::vector<uint8_t> held(frame.begin(), frame.end());
             pontil::FrameView view;
             if (!pontil::ParseFrame(held.data(), held.size(), &view) ||
                 !pontil::ParseFrame(held.data(), held.size(), &view))
                 Fail("stages: the post's frame does not parse");
             CShareMsg m;
             rez::SetAccount got;
             if (!m.Parse(view.payload, view.payload_size) || !rez::Decode(m, got))
                 Fail("stages: the post does not decode");
             sink = sink + got.account_name.size();
         }},
    };
    std::vector<std::pair<double, double>> per_message;
    for (const auto& r : rates) per_message.push_back({1e6 / r.first, 1e6 / r.second});
    PathStages("a post", stages, per_message, n_.stage_loops,
               [this](const std::string& json) { Figure(json); });
}

// The service's sending and the adapter's receiving of one 64 KiB text
// notification, beside the pipe's one-way message.
void Host::BigStages(const std::string& text, uint64_t callback,
                     const std::vector<std::pair<double, double>>& per_message) {
    CShareMsg msg;
    rez::Encode(rez::NotifyText{callback, kBigTextUser, text}, msg);
    const std::vector<uint8_t> frame =
        pontil::MakeFrame(pontil::FrameKind::kPost, 0, msg.Serialize());
    std::vector<uint8_t> out;
    volatile size_t sink = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notified = 0;
        g_notify_expected = ~size_t(0);  // no waiter is woken
    }
    std::vector<Stage> stages = {
        {"send: the service's message bytes and frame (two copies)",
         [&](int) {
             pontil::EncodeFrame(pontil::FrameKind::kPost, 0, msg.Serialize(), &out);
             sink = sink + out.size();
         }},
        {"buffer: a 64 KiB read buffer grown from 4 KiB and freed",
         [&](int) {
             std::vector<uint8_t> b(pontil::FrameBuffer::kFirstReadBytes);
             b.resize(frame.size());
             sink = sink + b.size();
         }},
        {"parse: the frame parser and the message (one copy)",
         [&](int) {
             pontil::FrameView view;
             CShareMsg m;
             if (!pontil::ParseFrame(frame.data(), frame.size(), &view) ||
                 !m.Parse(view.payload, view.payload_size))
                 Fail("stages: the 64 KiB frame does not parse");
             sink = sink + m.id;
         }},
        {"decode: the text field into its string (one copy)",
         [&](int) {
             rez::NotifyText n;
             msg.Rewind();
             if (!rez::Decode(msg, n)) Fail("stages: the 64 KiB text does not decode");
             sink = sink + n.text.size();
         }},
        {"callback: the bench's text callback", [&](int) { OnText(kBigTextUser, "", 2); }},
    };
    PathStages("a 64 KiB notification", stages, per_message, std::max(1, n_.stage_loops / 10),
               [this](const std::string& json) { Figure(json); });
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notified = 0;
    g_notify_expected = 0;
}

}  // namespace bench
