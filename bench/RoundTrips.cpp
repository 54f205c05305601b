// Request and reply: QVAP_GetDownloadCompletedSize against a raw
// write-then-read, and what one peer lookup costs against one raw post.
#include "BenchHost.h"

#include "HostKit.h"
#include "rez/Protocol.h"

namespace bench {

// QVAP_GetDownloadCompletedSize against a raw write-then-read of the same
// request and reply frames; p50 and p99 of each side per round.
void Host::RoundTrips() {
    const std::string key = hostkit::Utf8(temp_) + "\\no-such-download.bin";
    CShareMsg request;
    request.id = MSG_GET_COMPLETED_SIZE;
    request.WriteString(key);
    const std::vector<uint8_t> frame = bench::Frame(bench::kCmdEcho, request);
    std::vector<std::pair<double, double>> p50, p99;
    std::vector<double> a(n_.round_trips), b(n_.round_trips);
    // Within a round the calls alternate one by one, so both sides meet the
    // same moments of a noisy machine.
    const auto project = [&](int i) {
        const double t0 = Now();
        if (api.GetDownloadCompletedSize(key.c_str()) != 0)
            Fail("QVAP_GetDownloadCompletedSize failed");
        a[i] = (Now() - t0) * 1e6;
    };
    const auto anchor = [&](int i) {
        const double t0 = Now();
        RawWrite(frame);
        RawRead();
        b[i] = (Now() - t0) * 1e6;
    };
    for (int r = 0; r < n_.rounds; ++r) {
        for (int i = 0; i < n_.round_trips; ++i)
            BackToBack(
                i + r, [&] { project(i); }, [&] { anchor(i); });
        p50.push_back({Percentile(a, 0.5), Percentile(b, 0.5)});
        p99.push_back({Percentile(a, 0.99), Percentile(b, 0.99)});
        Say("round trips round %d: p50 %.0f us (raw %.0f), p99 %.0f us (raw %.0f)", r + 1,
            p50.back().first, p50.back().second, p99.back().first, p99.back().second);
    }
    Figure(FigureJson("QVAP_GetDownloadCompletedSize round trip, p50", "us", "time", "<=", 1.1,
                      "median", "raw write-then-read", p50));
    Figure(FigureJson("QVAP_GetDownloadCompletedSize round trip, p99", "us", "time", "<=", 1.5,
                      "median", "raw write-then-read", p99));
}

// What a peer lookup costs that ends in GetWindowThreadProcessId on the
// service's window, against one raw post of a 64-byte frame, call by call.
void Host::PeerLookup() {
    const HWND window =
        ::FindWindowExW(HWND_MESSAGE, nullptr, L"RezChannelEndpoint", rez::kServiceEndpoint);
    if (!window) Fail("lookup: the service's window was not found");
    CShareMsg post;
    post.id = MSG_SET_ACCOUNT;
    post.WriteWStr(L"bench-account@example");
    post.WriteUint(0);
    const std::vector<uint8_t> frame = bench::Frame(bench::kCmdPost, post);
    CShareMsg flush;
    flush.id = MSG_GET_COMPLETED_SIZE;
    flush.WriteString("");
    const std::vector<uint8_t> flush_frame = bench::Frame(bench::kCmdFlush, flush);
    std::vector<std::pair<double, double>> rounds;
    const int calls = n_.round_trips;
    for (int r = 0; r < n_.rounds; ++r) {
        double lookup = 0, write = 0;
        for (int i = 0; i < calls; ++i) {
            DWORD pid = 0;
            double t0 = Now();
            if (!::GetWindowThreadProcessId(window, &pid) || !pid)
                Fail("lookup: GetWindowThreadProcessId failed");
            lookup += Now() - t0;
            t0 = Now();
            RawWrite(frame);
            write += Now() - t0;
        }
        RawWrite(flush_frame);
        const std::vector<uint8_t>& back = RawRead();
        CShareMsg reply;
        int64_t counted = -1;
        if (!reply.Parse(back.data() + bench::kFrameHeader, back.size() - bench::kFrameHeader) ||
            !reply.ReadInt64(counted) || counted != calls)
            Fail("lookup: the peer counted %lld of %d posts", static_cast<long long>(counted),
                 calls);
        rounds.push_back({lookup * 1e6 / calls, write * 1e6 / calls});
        Say("lookup round %d: GetWindowThreadProcessId %.1f us, raw post %.1f us", r + 1,
            rounds.back().first, rounds.back().second);
    }
    Figure(FigureJson("cause: GetWindowThreadProcessId on the service's window, per call", "us",
                      "time", "<=", kNone, "median", "one raw post", rounds));
}

}  // namespace bench
