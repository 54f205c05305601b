// Where a counts notification's time goes, stage by stage, measured from
// outside the product: the raw one-way message stands for the read; the
// other stages run the same code on the same bytes in loops here (the
// channel's frame parser, the message decoder, the endpoint's peer lookup,
// one log line of the same format to a file, the locks a notification
// takes, the host-call guard, the bench's own callback). Their sum beside
// the measured excess of a notification over the raw message shows how much
// of it the stages explain; the rest is waking and handing over.
#include "BenchHost.h"

#include "HostCall.h"
#include "HostKit.h"
#include "oskel/FileLoggerTesting.h"
#include "oskel/Oskel.h"
#include "pontil/ChannelFrame.h"
#include "rez/Protocol.h"
#include "rezwin/SrwGuard.h"

#include <optional>

namespace bench {

namespace {

void __stdcall NoCallback(uintptr_t, uint64_t, uint64_t, uint32_t) {}

// Microseconds per read of a message already waiting in a message-mode pipe
// of this process, read through a handle opened for overlapped reads (as the
// endpoint reads, with an event, taking the result at once) or through a
// blocking one (as the raw anchor reads). Batches of 16 messages are written,
// then read; only the reads are timed.
double WaitingRead(bool overlapped, const std::vector<uint8_t>& frame, int loops) {
    static int pipes = 0;
    const std::wstring name = L"\\\\.\\pipe\\rez_bench_stage_read." +
                              std::to_wstring(::GetCurrentProcessId()) + L"." +
                              std::to_wstring(++pipes);
    rezwin::UniqueFileHandle server(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    rezwin::UniqueFileHandle client(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    rezwin::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!server || !client || !event) Fail("stages: no pipe pair for the read");
    std::vector<uint8_t> buf(4096);
    double timed = 0;
    int reads = 0;
    while (reads < loops) {
        for (int i = 0; i < 16; ++i) {
            DWORD n = 0;
            if (!::WriteFile(client.get(), frame.data(), static_cast<DWORD>(frame.size()), &n,
                             nullptr))
                Fail("stages: the pipe write failed");
        }
        const double t0 = Now();
        for (int i = 0; i < 16; ++i, ++reads) {
            DWORD n = 0;
            if (overlapped) {
                OVERLAPPED op = {};
                op.hEvent = event.get();
                if (!::ReadFile(server.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                &op) &&
                    ::GetLastError() != ERROR_IO_PENDING)
                    Fail("stages: the overlapped read failed");
                if (!::GetOverlappedResult(server.get(), &op, &n, TRUE))
                    Fail("stages: the overlapped read failed");
            } else if (!::ReadFile(server.get(), buf.data(), static_cast<DWORD>(buf.size()), &n,
                                   nullptr)) {
                Fail("stages: the blocking read failed");
            }
            if (n != frame.size()) Fail("stages: the read took %u bytes", unsigned(n));
        }
        timed += Now() - t0;
    }
    return timed * 1e6 / reads;
}

// Microseconds per call of step, over loops calls.
template <typename F>
double PerCall(int loops, F step) {
    const double t0 = Now();
    for (int i = 0; i < loops; ++i) step(i);
    return (Now() - t0) * 1e6 / loops;
}

}  // namespace

void Host::Stages(const std::vector<std::pair<double, double>>& rates) {
    const uint64_t cb = reinterpret_cast<uintptr_t>(&OnCounts);
    CShareMsg counts;
    counts.id = MSG_NOTIFY_COUNTS;
    counts.WriteUint64(cb);
    counts.WriteUint64(kScriptUser);
    counts.WriteUint64(1);
    counts.WriteUint64(2);
    counts.WriteUint(0);
    const std::vector<uint8_t> frame =
        pontil::MakeFrame(pontil::FrameKind::kPost, 0, counts.Serialize());
    const std::wstring log = temp_ + L"\\stages.log";
    FileLoggerSetFileForTesting(log, uint64_t(1) << 30);
    FileLogger logger;
    std::mutex agent_mutex;
    rezwin::SrwLock calls_lock;
    CONDITION_VARIABLE call_ended = CONDITION_VARIABLE_INIT;
    const uintptr_t no_callback = reinterpret_cast<uintptr_t>(&NoCallback);
    volatile uint64_t sink = 0;

    struct Stage {
        const char* name;
        std::vector<std::pair<double, double>> rounds;
    };
    std::vector<Stage> stages = {
        {"frame: the channel's frame parser", {}},
        {"decode: the message decoder and its five fields", {}},
        {"sender check: the endpoint's lookup of the service", {}},
        {"log line: one line of the receive log's format, in a batch of 16 as read", {}},
        {"locks: the agent's mutex twice, the call lock twice", {}},
        {"callback guard: the host-call guard around an empty callback", {}},
        {"callback: the bench's counts callback", {}},
    };
    std::vector<std::pair<double, double>> read, measured, excess, sum, local_time, read_overlapped,
        read_blocking;
    std::optional<LogBatch> batch;
    const int loops = n_.stage_loops;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notified = 0;
        g_notify_expected = ~size_t(0);  // no waiter is woken
    }
    for (size_t r = 0; r < rates.size(); ++r) {
        double t[7];
        t[0] = PerCall(loops, [&](int) {
            pontil::FrameView view;
            if (!pontil::ParseFrame(frame.data(), frame.size(), &view))
                Fail("stages: the frame does not parse");
            sink = sink + view.payload_size;
        });
        t[1] = PerCall(loops, [&](int) {
            CShareMsg m;
            uint64_t a = 0, b = 0, c = 0, d = 0;
            uint32_t e = 0;
            if (!m.Parse(frame.data() + pontil::kFrameHeaderBytes,
                         frame.size() - pontil::kFrameHeaderBytes) ||
                !m.ReadUint64(a) || !m.ReadUint64(b) || !m.ReadUint64(c) || !m.ReadUint64(d) ||
                !m.ReadUint(e))
                Fail("stages: the message does not decode");
            sink = sink + a + d;
        });
        t[2] = PerCall(loops, [&](int) {
            if (!control_->FindAgent(rez::kServiceEndpoint))
                Fail("stages: the service's endpoint is not found");
        });
        // The endpoint thread delivers the frames of one read batch (up to
        // 16) inside one LogBatch: one append write for their lines.
        t[3] = PerCall(loops, [&](int i) {
            const CQVOBJ none;
            if (i % 16 == 0) {
                batch.reset();
                batch.emplace();
            }
            logger.WriteLog(0, 352, L"REZidodoraAgent", L"CREZidodoraAgent recv:%x",
                            CQVOBJ(0x2000 + (i & 1)), none, none, none, none, none, none, none,
                            none);
        });
        batch.reset();
        read_overlapped.push_back({WaitingRead(true, frame, loops), kNone});
        read_blocking.push_back({WaitingRead(false, frame, loops), kNone});
        local_time.push_back({PerCall(loops,
                                      [&](int) {
                                          SYSTEMTIME st;
                                          ::GetLocalTime(&st);
                                          sink = sink + st.wMilliseconds;
                                      }),
                              kNone});
        t[4] = PerCall(loops, [&](int) {
            { std::lock_guard<std::mutex> lock(agent_mutex); }
            { rezwin::SrwGuard guard(calls_lock); }
            { std::lock_guard<std::mutex> lock(agent_mutex); }
            rezwin::SrwGuard guard(calls_lock);
            ::WakeAllConditionVariable(&call_ended);
        });
        t[5] = PerCall(
            loops, [&](int i) { hostcall::Counts(no_callback, kScriptUser, uint64_t(i), 2, 0); });
        t[6] = PerCall(loops, [&](int i) { OnCounts(kScriptUser, uint64_t(i), 2, 0); });
        double total = 0;
        for (int s = 0; s < 7; ++s) {
            stages[s].rounds.push_back({t[s], kNone});
            total += t[s];
        }
        const double project_us = 1e6 / rates[r].first, raw_us = 1e6 / rates[r].second;
        read.push_back({raw_us, kNone});
        measured.push_back({project_us, kNone});
        excess.push_back({project_us - raw_us, kNone});
        sum.push_back({total, kNone});
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notified = 0;
        g_notify_expected = 0;
    }
    FileLoggerSetFileForTesting(L"", 0);
    ::DeleteFileW(log.c_str());
    const auto row = [&](const std::string& name,
                         const std::vector<std::pair<double, double>>& rounds) {
        Figure(FigureJson(
            "stage: " + name, "us", "value", "<=", kNone, "median", "", rounds,
            "\"stage\":true,\"note\":\"" + std::to_string(loops) + " calls per round\""));
    };
    row("read: a raw one-way message of the same frame (the anchor)", read);
    for (const Stage& s : stages) row(s.name, s.rounds);
    row("sum of the stages after the read", sum);
    row("beside: the system's local time, one call (a log line's stamp)", local_time);
    row("beside: an overlapped read of a waiting message, as the endpoint reads", read_overlapped);
    row("beside: a blocking read of a waiting message, as the anchor reads", read_blocking);
    row("a notification as measured, per message", measured);
    row("its excess over the raw message", excess);
    Say("stages: %.1f us per notification, %.1f us raw, the stages after the read sum to %.1f us",
        measured.back().first, read.back().first, sum.back().first);
}

}  // namespace bench
