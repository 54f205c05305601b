// Posts: QVAP_SetAccount against raw posts of the same frames.
#include "BenchHost.h"

#include "HostKit.h"
#include "rez/Protocol.h"

namespace bench {

// Posts through QVAP_SetAccount, confirmed in the service's trace, against
// raw posts of the same frames that the peer traces the same way. Both end
// with one request as barrier; its reply comes after every earlier post was
// handled.
void Host::Posts() {
    const std::wstring trace = temp_ + L"\\posts.jsonl";
    const std::wstring raw_trace = temp_ + L"\\posts-raw.jsonl";
    ::DeleteFileW(trace.c_str());
    ::DeleteFileW(raw_trace.c_str());
    Connect("--accept-control --trace " + hostkit::Utf8(trace), true);
    InjectPeer();
    PeerTrace(raw_trace);
    const char* account = "bench-account@example";
    const std::string key = hostkit::Utf8(temp_) + "\\no-such-download.bin";
    CShareMsg post;
    post.id = MSG_SET_ACCOUNT;
    post.WriteWStr(hostkit::Wide(account));
    post.WriteUint(0);
    const std::vector<uint8_t> post_frame = bench::Frame(bench::kCmdPost, post);
    CShareMsg flush;
    flush.id = MSG_GET_COMPLETED_SIZE;
    flush.WriteString(key);
    const std::vector<uint8_t> flush_frame = bench::Frame(bench::kCmdFlush, flush);

    uint64_t offset = 0;
    CountTraceLines(trace, "", &offset);  // skip what the connection traced so far
    std::vector<std::pair<double, double>> rounds;
    for (int r = 0; r < n_.rounds; ++r) {
        double project = 0, anchor = 0;
        BackToBack(
            r,
            [&] {
                const double t0 = Now();
                for (int i = 0; i < n_.posts; ++i)
                    if (!api.SetAccount(account, static_cast<unsigned>(i)))
                        Fail("QVAP_SetAccount %d failed", i);
                if (api.GetDownloadCompletedSize(key.c_str()) != 0)
                    Fail("the barrier request failed");
                project = n_.posts / (Now() - t0);
                const size_t arrived =
                    CountTraceLines(trace, "\"dir\":\"in\",\"id\":\"0x10a7\"", &offset);
                if (arrived != size_t(n_.posts))
                    Fail("posts: the service traced %u of %d", unsigned(arrived), n_.posts);
            },
            [&] {
                const double t0 = Now();
                for (int i = 0; i < n_.posts; ++i) RawWrite(post_frame);
                RawWrite(flush_frame);
                CShareMsg reply;
                const std::vector<uint8_t>& back = RawRead();
                int64_t counted = -1;
                if (!reply.Parse(back.data() + bench::kFrameHeader,
                                 back.size() - bench::kFrameHeader) ||
                    !reply.ReadInt64(counted) || counted != n_.posts)
                    Fail("posts: the peer counted %lld of %d", static_cast<long long>(counted),
                         n_.posts);
                anchor = n_.posts / (Now() - t0);
            });
        rounds.push_back({project, anchor});
        Say("posts round %d: %.0f/s, raw %.0f/s", r + 1, project, anchor);
    }
    const std::string extra = "\"note\":\"" + std::to_string(post_frame.size()) +
                              "-byte frames, both sides trace each message\"";
    Figure(FigureJson("posts through QVAP_SetAccount, confirmed at the service", "posts/s", "rate",
                      ">=", 0.95, "median", "raw pipe posts", rounds, extra));
    PostStages(rounds);
    QuitPeer();
}

// Counts notifications of a service script to the host's counts callback

}  // namespace bench
