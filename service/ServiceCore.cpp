#include "ServiceCore.h"

#include <exception>

#include "ServiceProtocol.h"

namespace rezsvc {

StartRequest ReadStartRequest(CShareMsg& m) {
    StartRequest r;
    std::string tag, text1, text2, text3, text4, text5;
    uint64_t n1 = 0, n2 = 0;
    uint32_t n3 = 0;
    int64_t hp1 = 0, hp2 = 0, hp3 = 0;
    m.ReadStrAssign(tag);
    m.ReadStrAssign(r.url);
    m.ReadStrAssign(text1);
    m.ReadStrAssign(text2);
    m.ReadUint64(n1);
    m.ReadStrAssign(r.full_name);
    m.ReadStrAssign(text3);
    m.ReadUint64(n2);
    m.ReadStrAssign(text4);
    m.ReadInt64(r.host_value);
    m.ReadInt64(hp1);
    m.ReadInt64(hp2);
    m.ReadInt64(hp3);
    m.ReadUint(n3);
    m.ReadStrAssign(text5);
    r.counts_cb = static_cast<uint64_t>(hp1);
    r.codes_cb = static_cast<uint64_t>(hp2);
    r.text_cb = static_cast<uint64_t>(hp3);
    return r;
}

bool ServiceCore::Handle(CShareMsg& msg, uint32_t flags) {
    switch (msg.id) {
        case MSG_START_DOWNLOAD: StartDownload(msg); return true;
        case MSG_CANCEL_DOWNLOAD: CancelDownload(msg); return true;
        case MSG_GET_COMPLETED_SIZE: AnswerCompletedSize(msg, flags); return true;
        case MSG_SPEED_LIMIT_CONTROL: {
            int32_t limit = 0;
            msg.ReadInt(limit);
            speed_limit_kib_ = limit;
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& job : jobs_) job->control.limit_kib_per_s = limit;
            return true;
        }
        default: return false;
    }
}

size_t ServiceCore::JobCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

void ServiceCore::StartDownload(CShareMsg& m) {
    const StartRequest r = ReadStartRequest(m);
    if (r.full_name.empty()) return;  // nowhere to write: nothing to report to either

    auto job = std::make_shared<Job>();
    job->request = r;
    job->control.limit_kib_per_s = speed_limit_kib_.load();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (port_.RunOnWorker([this, job] { RunJob(*job); })) {
            // A new request for the same destination replaces a running one.
            for (auto& old : jobs_)
                if (old->request.full_name == r.full_name) old->control.cancel = true;
            for (auto it = jobs_.begin(); jobs_.size() >= kMaxKeptJobs && it != jobs_.end();)
                it = (*it)->finished ? jobs_.erase(it) : it + 1;
            jobs_.push_back(job);
            return;
        }
    }
    NotifySink(port_, r).OnFinished(kStateFailed, kErrNoWorker, 0, 0);
}

// One download on a thread of the pool.
void ServiceCore::RunJob(Job& job) {
    NotifySink sink(port_, job.request);
    try {
        DownloadRequest req{job.request.url, job.request.full_name, chunk_bytes_, chunk_delay_ms_};
        port_.Download(req, job.control, sink);
    } catch (const std::exception& e) {
        trace_.WriteError(nullptr, std::string("download of ") + job.request.full_name + " failed: " + e.what());
        sink.OnFinished(kStateFailed, kErrInternal, static_cast<uint64_t>(job.control.done.load()), 0);
    }
    job.finished = true;
}

void ServiceCore::CancelDownload(CShareMsg& m) {
    std::string url, full_name;
    uint32_t cancel_flag = 0;
    m.ReadStrAssign(url);
    m.ReadStrAssign(full_name);
    m.ReadUint(cancel_flag);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& job : jobs_) {
        if (job->request.full_name != full_name) continue;
        job->control.delete_partial = cancel_flag != 0;
        job->control.cancel = true;
    }
}

// The completed bytes of the newest download whose destination or url is
// the text; 0 when none is known.
void ServiceCore::AnswerCompletedSize(CShareMsg& m, uint32_t flags) {
    std::string key;
    m.ReadStrAssign(key);
    int64_t done = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& job : jobs_)
            if (job->request.full_name == key || job->request.url == key) done = job->control.done;
    }
    CShareMsg reply;
    reply.id = MSG_GET_COMPLETED_SIZE;
    reply.WriteInt64(done);
    if (flags == 1) {
        trace_.Write("out", reply);
        port_.Reply(m, reply);
    }
}

template <class Fields>
void NotifySink::Notify(uint32_t id, uint64_t callback, Fields&& fields) {
    if (!callback) return;
    CShareMsg m;
    m.id = id;
    m.WriteUint64(callback);
    m.WriteUint64(static_cast<uint64_t>(req_.host_value));
    fields(m);
    port_.SendToAdapter(m);
}

void NotifySink::OnStarted(bool remote, uint64_t total) {
    Notify(MSG_NOTIFY_JSON, req_.text_cb, [&](CShareMsg& m) { m.WriteInt(remote ? 1 : 0); });
    OnFinished(kStateStarted, 0, 0, total);
}

void NotifySink::OnProgress(uint64_t done, uint64_t total, uint32_t bps) {
    Notify(MSG_NOTIFY_COUNTS, req_.counts_cb, [&](CShareMsg& m) {
        m.WriteUint64(done);
        m.WriteUint64(total);
        m.WriteUint(bps);
    });
}

void NotifySink::OnFinished(int32_t state, int32_t error, uint64_t done, uint64_t total) {
    Notify(MSG_NOTIFY_CODES, req_.codes_cb, [&](CShareMsg& m) {
        m.WriteInt(state);
        m.WriteInt(error);
        m.WriteUint64(done);
        m.WriteUint64(total);
    });
    if (state == kStateCompleted) {
        Notify(MSG_NOTIFY_TEXT, req_.text_cb, [&](CShareMsg& m) { m.WriteString(req_.full_name); });
    }
}

}  // namespace rezsvc
