// Queue replay: starts queued before the service is ready, then the ready
// notification (asked for by a control message); the time from that request
// until the last replayed start arrived, per start, against raw posts of the
// same start frames at the same count, to the peer in the same unready
// service, both traced alike. Counts small, middle and large run in every
// round, each side by side with its anchor: a raw pipe on this kind of
// machine slows down after a second of sustained traffic, so only the same
// count in the same moment compares.
#include "BenchHost.h"

#include "HostKit.h"
#include "rez/Protocol.h"

namespace bench {

namespace {

// The start message as the adapter sends it for the queued starts below.
std::vector<uint8_t> StartFrame(int host_value) {
    CShareMsg m;
    m.id = MSG_START_DOWNLOAD;
    m.WriteString("bench");  // the endpoint tag QVAP_Initialize was given
    m.WriteString("queued");
    m.WriteString("");
    m.WriteString("");
    m.WriteUint64(0);
    m.WriteString("");
    m.WriteString("");
    m.WriteUint64(0);
    m.WriteString("");
    m.WriteInt64(host_value);
    m.WriteInt64(0);
    m.WriteInt64(0);
    m.WriteInt64(0);
    m.WriteUint(0);
    m.WriteString("");
    return bench::Frame(bench::kCmdPost, m);
}

}  // namespace

void Host::Queue() {
    api.SetProcKeepAliveTimeout(-1);   // the unready service answers no heartbeat
    std::vector<std::wstring> traces;  // deleted once no service writes them
    const int sizes[3] = {n_.queue_small, n_.queue_mid, n_.queue_large};
    std::vector<std::pair<double, double>> replay[3], enqueue;
    const std::string start_in = "\"dir\":\"in\",\"id\":\"0x1001\"";
    for (int r = 0; r < n_.queue_rounds; ++r) {
        for (int s = 0; s < 3; ++s) {
            const int count = sizes[s];
            const std::wstring stem =
                temp_ + L"\\queue" + std::to_wstring(r) + L"-" + std::to_wstring(s);
            const std::wstring trace = stem + L".jsonl", raw_trace = stem + L"-raw.jsonl";
            Connect("--no-ready --accept-control --trace " + hostkit::Utf8(trace), false);
            InjectPeer();
            PeerTrace(raw_trace);
            double project_us = 0, anchor_us = 0, enqueue_us = 0;
            const auto project = [&] {
                double t0 = Now();
                for (int i = 0; i < count; ++i)
                    if (!api.StartDownloadFile("queued", "", "", 0, "", "", 0, "", i, nullptr,
                                               nullptr, nullptr, 0, ""))
                        Fail("queue: start %d was not queued", i);
                const uintptr_t user = next_user_++;
                const std::string url = hostkit::Utf8(temp_) + "\\missing-source.bin";
                const std::string dest = hostkit::Utf8(temp_) + "\\queue-probe.bin";
                if (!api.StartDownloadFile(url.c_str(), "", "", 0, dest.c_str(), "", 0, "",
                                           static_cast<int>(user), nullptr,
                                           reinterpret_cast<void*>(&OnCodes), nullptr, 0, ""))
                    Fail("queue: the last start was not queued");
                enqueue_us = (Now() - t0) * 1e6 / (count + 1);
                const std::string tag = "queue" + std::to_string(r) + "-" + std::to_string(count);
                Mark(tag + "-ready");
                // The clock starts once the bench's own request for the ready
                // notification is written: that post opens a new connection to
                // the relaunched service, work of the bench that the anchor,
                // whose pipe is open before its clock starts, does not have.
                SendControl(rez::kCtlSendReady);
                t0 = Now();
                if (!WaitFor([&] { return !States(user).empty(); }, 300000))
                    Fail("queue: the last start never arrived");
                project_us = (Now() - t0) * 1e6 / (count + 1);
                Mark(tag + "-arrived");
                uint64_t offset = 0;
                const size_t arrived = CountTraceLines(trace, start_in, &offset);
                if (arrived != size_t(count + 1))
                    Fail("queue: %u of %d starts arrived", unsigned(arrived), count + 1);
            };
            const auto anchor = [&] {
                std::vector<std::vector<uint8_t>> frames;
                frames.reserve(size_t(count) + 1);
                for (int i = 0; i <= count; ++i) frames.push_back(StartFrame(i));
                const double t0 = Now();
                for (const auto& f : frames) RawWrite(f);
                const int64_t counted = RawFlush();
                anchor_us = (Now() - t0) * 1e6 / (count + 1);
                if (counted != count + 1)
                    Fail("queue: the peer counted %lld of %d starts", (long long)counted,
                         count + 1);
                uint64_t offset = 0;
                const size_t traced = CountTraceLines(raw_trace, start_in, &offset);
                if (traced != size_t(count + 1))
                    Fail("queue: the peer traced %u of %d starts", unsigned(traced), count + 1);
            };
            BackToBack(r + s, project, anchor);
            QuitPeer();
            traces.push_back(trace);
            traces.push_back(raw_trace);
            replay[s].push_back({project_us, anchor_us});
            if (s == 2) enqueue.push_back({enqueue_us, kNone});
            Say("queue round %d, %d starts: %.1f us per start replayed, raw %.1f us per message; %.1f us per start "
                "queued",
                r + 1, count, project_us, anchor_us, enqueue_us);
        }
    }
    api.SetProcKeepAliveTimeout(30000);
    Connect("--accept-control", true);
    for (const auto& t : traces) ::DeleteFileW(t.c_str());
    for (int s = 0; s < 3; ++s)
        Figure(FigureJson(
            "queue replay at " + std::to_string(sizes[s]) + " starts, per start", "us", "time",
            "<=", 1.1, "median", "raw posts of the start frames, same count", replay[s],
            "\"note\":\"ready -> last replayed start; the anchor's posts traced by the peer as the "
            "service traces the starts\""));
    Figure(FigureJson("queueing a start before ready (QVAP_StartDownloadFile), per start", "us",
                      "value", "<=", kNone, "median", "", enqueue,
                      "\"note\":\"at " + std::to_string(n_.queue_large) + " starts\""));
}

}  // namespace bench
