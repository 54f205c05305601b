#include "ServiceCore.h"

#include <exception>

#include "ServiceProtocol.h"
#include "rez/Messages.h"

namespace rezsvc {

StartRequest ReadStartRequest(CShareMsg& m) {
    rez::StartDownload start;
    rez::Decode(m, start);
    StartRequest r;
    r.url = start.url;
    r.full_name = start.full_name;
    r.host_value = start.host_value;
    r.counts_cb = static_cast<uint64_t>(start.host_pointer_1);
    r.codes_cb = static_cast<uint64_t>(start.host_pointer_2);
    r.text_cb = static_cast<uint64_t>(start.host_pointer_3);
    return r;
}

bool ServiceCore::Handle(CShareMsg& msg, uint32_t flags) {
    switch (msg.id) {
        case MSG_START_DOWNLOAD: StartDownload(msg); return true;
        case MSG_CANCEL_DOWNLOAD: CancelDownload(msg); return true;
        case MSG_GET_COMPLETED_SIZE: AnswerCompletedSize(msg, flags); return true;
        case MSG_SPEED_LIMIT_CONTROL: {
            rez::SpeedLimitControl control;
            rez::Decode(msg, control);
            const int32_t limit = control.uploadspeedlimit;
            speed_limit_kib_ = limit;
            rez::MutexLock lock(mutex_);
            for (auto& job : jobs_) job->control.limit_kib_per_s = limit;
            return true;
        }
        default: return false;
    }
}

size_t ServiceCore::JobCount() {
    rez::MutexLock lock(mutex_);
    return jobs_.size();
}

void ServiceCore::StartDownload(CShareMsg& m) {
    const StartRequest r = ReadStartRequest(m);
    if (r.full_name.empty()) return;  // nowhere to write: nothing to report to either

    auto job = std::make_shared<Job>();
    job->request = r;
    job->control.limit_kib_per_s = speed_limit_kib_.load();
    {
        rez::MutexLock lock(mutex_);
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
        // The host still gets an end state, with the bytes done so far; the total is not known
        // here, hence 0.
        trace_.WriteError(
            nullptr, std::string("download of ") + job.request.full_name + " failed: " + e.what());
        sink.OnFinished(kStateFailed, kErrInternal, static_cast<uint64_t>(job.control.done.load()),
                        0);
    }
    job.finished = true;
}

void ServiceCore::CancelDownload(CShareMsg& m) {
    rez::CancelDownload cancel;
    rez::Decode(m, cancel);
    rez::MutexLock lock(mutex_);
    for (auto& job : jobs_) {
        if (job->request.full_name != cancel.full_name) continue;
        job->control.delete_partial = cancel.cancel_flag != 0;
        job->control.cancel = true;
    }
}

// The completed bytes of the newest download whose destination or url is
// the text; 0 when none is known.
void ServiceCore::AnswerCompletedSize(CShareMsg& m, uint32_t flags) {
    rez::GetCompletedSize query;
    rez::Decode(m, query);
    const std::string& key = query.text_1;
    int64_t done = 0;
    {
        rez::MutexLock lock(mutex_);
        for (auto& job : jobs_)
            if (job->request.full_name == key || job->request.url == key) done = job->control.done;
    }
    CShareMsg reply;
    rez::Encode(rez::CompletedSizeReply{done}, reply);
    if (flags == 1) {
        trace_.Write("out", reply);
        port_.Reply(m, reply);
    }
}

template <class Notification>
void NotifySink::Notify(const Notification& n) {
    if (!n.callback) return;
    CShareMsg m;
    rez::Encode(n, m);
    // The result is dropped: with no adapter registered the notification is lost and the download
    // goes on.
    port_.SendToAdapter(m);
}

void NotifySink::OnStarted(bool remote, uint64_t total) {
    Notify(rez::NotifyJson{req_.text_cb, UserValue(), remote ? 1 : 0});
    // Reuses OnFinished to send the started state through codes_cb, with no bytes done yet.
    OnFinished(kStateStarted, 0, 0, total);
}

void NotifySink::OnProgress(uint64_t done, uint64_t total, uint32_t bps) {
    Notify(rez::NotifyCounts{req_.counts_cb, UserValue(), done, total, bps});
}

void NotifySink::OnFinished(int32_t state, int32_t error, uint64_t done, uint64_t total) {
    Notify(rez::NotifyCodes{req_.codes_cb, UserValue(), state, error, done, total});
    if (state == kStateCompleted)
        Notify(rez::NotifyText{req_.text_cb, UserValue(), req_.full_name});
}

}  // namespace rezsvc
