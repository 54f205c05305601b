// The reference service's handling of the download commands, portable: the
// start, cancel and completed-size query of downloads, the speed limit, and
// the notifications a download sends. The program (ServiceMain.cpp) gives it
// a ServicePort: the channel, the download threads and the copy itself; the
// fuzz target gives it one in memory.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Download.h"
#include "Trace.h"
#include "rez/Mutex.h"
#include "pontil/ShareMsg.h"

namespace rezsvc {

// The fields of MSG_START_DOWNLOAD that the service uses.
struct StartRequest {
    std::string url, full_name;
    int64_t host_value = 0;
    uint64_t counts_cb = 0, codes_cb = 0, text_cb = 0;  // host pointers 1, 2, 3
};
StartRequest ReadStartRequest(CShareMsg& m);

// What the core needs of the program around it.
class ServicePort {
public:
    virtual ~ServicePort() = default;
    // Sends msg to the adapter's endpoint (traced there); false when it is not registered.
    virtual bool SendToAdapter(CShareMsg& msg) = 0;
    // Answers request, received as a request.
    virtual void Reply(CShareMsg& request, CShareMsg& reply) = 0;
    // Runs job on a download thread; false when every thread is busy.
    virtual bool RunOnWorker(std::function<void()> job) = 0;
    // Copies one download to its end, on the calling thread.
    virtual void Download(const DownloadRequest& request, DownloadControl& control,
                          DownloadSink& sink) = 0;
};

// Finished downloads are kept so that the completed-size query can answer
// for them; beyond this many the oldest finished ones are forgotten.
constexpr size_t kMaxKeptJobs = 256;

class ServiceCore {
public:
    ServiceCore(ServicePort& port, TraceWriter& trace, uint32_t chunk_bytes,
                uint32_t chunk_delay_ms)
        : port_(port), trace_(trace), chunk_bytes_(chunk_bytes), chunk_delay_ms_(chunk_delay_ms) {}

    // Handles msg (from the adapter, its fields from the first) when it is
    // one of the download commands; false for any other id. flags: 1 when
    // it came as a request.
    bool Handle(CShareMsg& msg, uint32_t flags);

    // Downloads known: running ones and up to kMaxKeptJobs finished ones.
    size_t JobCount();

private:
    struct Job {
        StartRequest request;
        DownloadControl control;
        std::atomic<bool> finished{false};
    };
    void StartDownload(CShareMsg& m);
    void RunJob(Job& job);
    void CancelDownload(CShareMsg& m);
    void AnswerCompletedSize(CShareMsg& m, uint32_t flags);

    ServicePort& port_;
    TraceWriter& trace_;
    const uint32_t chunk_bytes_, chunk_delay_ms_;
    std::atomic<int32_t> speed_limit_kib_{0};
    rez::Mutex mutex_;
    std::vector<std::shared_ptr<Job>> jobs_ GUARDED_BY(mutex_);
};

// Reports one download to the adapter as notifications addressed to the host
// functions that came with its start request (nothing for one it gave none).
class NotifySink : public DownloadSink {
public:
    NotifySink(ServicePort& port, const StartRequest& req) : port_(port), req_(req) {}
    void OnStarted(bool remote, uint64_t total) override;
    void OnProgress(uint64_t done, uint64_t total, uint32_t bps) override;
    void OnFinished(int32_t state, int32_t error, uint64_t done, uint64_t total) override;

private:
    // Sends notification n to the host function it names (nothing when the
    // host gave none).
    template <class Notification>
    void Notify(const Notification& n);
    // The host's value of the start request, as the notifications carry it.
    uint64_t UserValue() const { return static_cast<uint64_t>(req_.host_value); }

    ServicePort& port_;
    StartRequest req_;
};

}  // namespace rezsvc
