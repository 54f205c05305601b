// Notifications: a service script's counts notifications to the host's
// callback against the peer writing the same frames one way, and one 64 KiB
// text notification against a raw 64 KiB one-way message. Rates run from
// the first arrival to the last, so neither side's start-up counts.
#include "BenchHost.h"

#include "HostKit.h"
#include "rez/Protocol.h"

namespace bench {

namespace {

// The 64 KiB row's message: a frame of exactly this many bytes.
constexpr size_t kBigFrameBytes = 65536;

// The text that makes a text notification's frame kBigFrameBytes long.
std::string BigTextOf(uint64_t callback) {
    const auto frame_bytes = [&](const std::string& text) {
        CShareMsg m;
        m.id = MSG_NOTIFY_TEXT;
        m.WriteUint64(callback);
        m.WriteUint64(kBigTextUser);
        m.WriteString(text);
        return bench::kFrameHeader + m.Serialize().size();
    };
    std::string text(kBigFrameBytes - frame_bytes(""), 'x');
    if (frame_bytes(text) != kBigFrameBytes) Fail("the 64 KiB text does not make a 64 KiB frame");
    return text;
}

}  // namespace

// Plays a script of count notifications and waits until the callbacks saw
// all of them (g_first_notify and g_last_notify bound them).
void Host::PlayScript(const std::string& script_utf8, size_t count) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notified = 0;
        g_notify_expected = count;
    }
    SendControl(rez::kCtlPlayScript, &script_utf8);
    // Bounded by progress: it fails once no callback came for kWaitMs.
    for (size_t seen = 0, stalled_ms = 0;
         !WaitFor([] { return g_notified >= g_notify_expected; }, 1000);) {
        const size_t now = [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return g_notified;
        }();
        stalled_ms = now == seen ? stalled_ms + 1000 : 0;
        seen = now;
        if (stalled_ms >= kWaitMs)
            Fail("notifications: %u of %u callbacks called", unsigned(now), unsigned(count));
    }
    ::Sleep(50);  // a surplus callback would show here
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_notified != g_notify_expected)
        Fail("notifications: %u callbacks for %u", unsigned(g_notified), unsigned(count));
}

void Host::Notifications() {
    const std::wstring script = temp_ + L"\\notify.script";
    const uint64_t cb = reinterpret_cast<uintptr_t>(&OnCounts);
    std::string text;
    for (int i = 0; i < n_.notifications; ++i)
        text += "0 0x2000 u64:" + std::to_string(cb) + " u64:" + std::to_string(kScriptUser) +
                " u64:" + std::to_string(i) + " u64:" + std::to_string(n_.notifications) +
                " u32:0\n";
    if (!hostkit::WriteFileBytes(hostkit::Utf8(script), text)) Fail("cannot write the script");
    const std::string script_utf8 = hostkit::Utf8(script);
    CShareMsg order;
    order.id = 0;
    order.WriteUint(static_cast<uint32_t>(n_.notifications));
    order.WriteUint64(cb);
    order.WriteUint64(kScriptUser);
    const std::vector<uint8_t> order_frame = bench::Frame(bench::kCmdNotify, order);

    // One raw one-way stream of the same notifications; its rate.
    const auto raw_stream = [&] {
        RawWrite(order_frame);
        double first = 0, last = 0;
        for (int i = 0; i < n_.notifications; ++i) {
            const std::vector<uint8_t>& m = RawRead();
            last = Now();
            if (i == 0) first = last;
            CShareMsg n;
            uint64_t got_cb = 0;
            if (!n.Parse(m.data() + bench::kFrameHeader, m.size() - bench::kFrameHeader) ||
                n.id != MSG_NOTIFY_COUNTS || !n.ReadUint64(got_cb) || got_cb != cb)
                Fail("notifications: the anchor's message %d is not a counts notification", i);
        }
        return (n_.notifications - 1) / (last - first);
    };

    std::vector<std::pair<double, double>> rounds;
    for (int r = 0; r < n_.rounds; ++r) {
        double project = 0, anchor = 0;
        BackToBack(
            r,
            [&] {
                PlayScript(script_utf8, static_cast<size_t>(n_.notifications));
                std::lock_guard<std::mutex> lock(g_mutex);
                project = (n_.notifications - 1) / (g_last_notify - g_first_notify);
            },
            [&] { anchor = raw_stream(); });
        rounds.push_back({project, anchor});
        Say("notifications round %d: %.0f/s, raw one-way %.0f/s", r + 1, project, anchor);
    }
    Figure(FigureJson("notifications to a host callback", "notifications/s", "rate", ">=", 0.95,
                      "median", "raw one-way messages", rounds));

    // The same rounds with the raw stream on both sides: how far this
    // machine moves the row's median when both sides are the same code.
    std::vector<std::pair<double, double>> same;
    for (int r = 0; r < n_.rounds; ++r) {
        double a = 0, b = 0;
        BackToBack(
            r, [&] { a = raw_stream(); }, [&] { b = raw_stream(); });
        same.push_back({a, b});
    }
    Figure(FigureJson("noise: raw one-way against itself, as the notifications row",
                      "notifications/s", "rate", ">=", kNone, "median", "raw one-way messages",
                      same));
    Stages(rounds);
}

// 64 KiB text notifications to the text callback against the peer writing
// the same 64 KiB frames one way, read whole in one read each.
void Host::BigText() {
    const uint64_t cb = reinterpret_cast<uintptr_t>(&OnText);
    const std::string big = BigTextOf(cb);
    const int count = n_.big_notifications;
    const std::wstring script = temp_ + L"\\big.script";
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "0 0x2008 u64:" + std::to_string(cb) + " u64:" + std::to_string(kBigTextUser) +
                " str:" + big + "\n";
    if (!hostkit::WriteFileBytes(hostkit::Utf8(script), text))
        Fail("cannot write the 64 KiB script");
    const std::string script_utf8 = hostkit::Utf8(script);
    CShareMsg order;
    order.id = 0;
    order.WriteUint(static_cast<uint32_t>(count));
    order.WriteUint64(cb);
    order.WriteUint64(kBigTextUser);
    order.WriteUint(static_cast<uint32_t>(big.size()));
    const std::vector<uint8_t> order_frame = bench::Frame(bench::kCmdBigText, order);

    std::vector<std::pair<double, double>> rounds;
    for (int r = 0; r < n_.rounds; ++r) {
        double project = 0, anchor = 0;
        BackToBack(
            r,
            [&] {
                PlayScript(script_utf8, static_cast<size_t>(count));
                std::lock_guard<std::mutex> lock(g_mutex);
                project = (g_last_notify - g_first_notify) * 1e6 / (count - 1);
            },
            [&] {
                RawWrite(order_frame);
                double first = 0, last = 0;
                for (int i = 0; i < count; ++i) {
                    const std::vector<uint8_t>& m = RawRead(kBigFrameBytes);
                    last = Now();
                    if (i == 0) first = last;
                    CShareMsg n;
                    std::string got;
                    uint64_t skip = 0;
                    if (m.size() != kBigFrameBytes ||
                        !n.Parse(m.data() + bench::kFrameHeader, m.size() - bench::kFrameHeader) ||
                        n.id != MSG_NOTIFY_TEXT || !n.ReadUint64(skip) || !n.ReadUint64(skip) ||
                        !n.ReadStrAssign(got) || got.size() != big.size())
                        Fail("64 KiB: the anchor's message %d is not the text notification", i);
                }
                anchor = (last - first) * 1e6 / (count - 1);
            });
        rounds.push_back({project, anchor});
        Say("64 KiB round %d: %.0f us per notification, raw one-way %.0f us", r + 1, project,
            anchor);
    }
    Figure(FigureJson("one 64 KiB text notification, per message", "us", "time", "<=", 1.3,
                      "median", "raw 64 KiB one-way messages", rounds,
                      "\"note\":\"frames of " + std::to_string(kBigFrameBytes) +
                          " bytes, each read whole by the anchor\""));
    BigStages(big, cb, rounds);
}

}  // namespace bench
