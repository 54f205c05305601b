// The reference service's receive path on its portable core: each input is a
// session of received messages (any bytes the channel decodes, or the
// download commands shaped as the adapter writes them, from a sender known or
// not, with --accept-control or without), runs of the download threads, and
// scripts as the play-script control would read them (the text given here in
// place of the file). The port is in memory: a small pool of download
// threads run when the session says, and downloads whose sizes, progress,
// failures and cancels come from the input instead of files and HTTP. Checks:
// every trace line is exactly one JSON object; tracing leaves a message
// readable from its first field; a control is obeyed only from a known sender
// with --accept-control, a command only from the adapter; every notification
// goes to the callback its start request gave for its kind, with the
// request's host value; the completed-size answer is what the newest download
// of that name or url has done.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "JsonCheck.h"
#include "Receive.h"
#include "Script.h"
#include "ServiceCore.h"
#include "ServiceProtocol.h"
#include "Trace.h"
#include "oskel/Oskel.h"

namespace {

using namespace rezsvc;

void CheckLine(const std::string& line) {
    if (line.find('\n') != std::string::npos || !jsoncheck::IsOneObject(line)) {
        std::fprintf(stderr, "not one JSON object: %s\n", line.c_str());
        abort();
    }
}

// The kinds of msg's fields, read from the first.
std::vector<CShareMsg::Kind> Kinds(CShareMsg& msg) {
    std::vector<CShareMsg::Kind> kinds;
    for (CShareMsg::Kind k; (k = msg.NextKind()) != CShareMsg::kNone;) {
        kinds.push_back(k);
        std::string s;
        std::wstring w;
        int32_t i = 0;
        uint32_t u = 0;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        const bool ok = k == CShareMsg::kStr    ? msg.ReadStrAssign(s)
                        : k == CShareMsg::kWStr ? msg.ReadWStrAssign(w)
                        : k == CShareMsg::kI32  ? msg.ReadInt(i)
                        : k == CShareMsg::kU32  ? msg.ReadUint(u)
                        : k == CShareMsg::kI64  ? msg.ReadInt64(i64)
                                                : msg.ReadUint64(u64);
        if (!ok) abort();  // NextKind named a field that cannot be read
    }
    msg.Rewind();
    return kinds;
}

// One accepted start, as the session saw it.
struct Started {
    StartRequest request;
    int64_t done = 0;
};

class MemoryPort : public ServicePort {
public:
    explicit MemoryPort(FuzzedDataProvider& in, TraceWriter& trace) : in_(in), trace_(trace) {}

    bool SendToAdapter(CShareMsg& msg) override {
        trace_.Write("out", msg);
        uint64_t callback = 0, user = 0;
        msg.ReadUint64(callback);
        msg.ReadUint64(user);
        msg.Rewind();
        if (running_ < 0) abort();  // a notification outside any download or start
        const StartRequest& r = current_;
        const uint64_t expected = msg.id == MSG_NOTIFY_COUNTS  ? r.counts_cb
                                  : msg.id == MSG_NOTIFY_CODES ? r.codes_cb
                                                               : r.text_cb;
        if (!callback || callback != expected || user != static_cast<uint64_t>(r.host_value))
            abort();
        return in_.ConsumeIntegralInRange<int>(0, 7) != 0;  // the adapter is sometimes gone
    }
    void Reply(CShareMsg&, CShareMsg& reply) override {
        reply.Rewind();
        int64_t answer = -1;
        reply.ReadInt64(answer);
        reply.Rewind();
        if (answer != expected_answer_) abort();
        ++replies_;
    }
    bool RunOnWorker(std::function<void()> job) override {
        if (pending_.size() >= threads_) return false;
        pending_.push_back({std::move(job), started_.size()});
        started_.push_back(Started{pending_request_, 0});
        return true;
    }
    void Download(const DownloadRequest& request, DownloadControl& control,
                  DownloadSink& sink) override {
        Started& s = started_.at(static_cast<size_t>(running_));
        if (request.full_name != s.request.full_name || request.url != s.request.url) abort();
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0)
            throw std::runtime_error("in-memory failure");
        const uint64_t total = in_.ConsumeIntegralInRange<uint64_t>(0, 1 << 20);
        sink.OnStarted(in_.ConsumeBool(), total);
        uint64_t done = 0;
        for (int step = 0; step < 4 && done < total; ++step) {
            if (control.cancel) {
                sink.OnFinished(kStateCancelled, 0, done, total);
                return;
            }
            done += in_.ConsumeIntegralInRange<uint64_t>(1, total - done);
            control.done = static_cast<int64_t>(done);
            s.done = static_cast<int64_t>(done);
            sink.OnProgress(done, total, in_.ConsumeIntegral<uint32_t>());
        }
        sink.OnFinished(done == total ? kStateCompleted : kStateFailed, done == total ? 0 : 5, done,
                        total);
    }

    // Runs the oldest waiting download to its end.
    void RunOne() {
        if (pending_.empty()) return;
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        running_ = static_cast<int>(p.index);
        current_ = started_[p.index].request;
        p.job();
        running_ = -1;
    }
    // Before the core handles msg: what a start would be and what a query must answer.
    void Expect(CShareMsg& msg) {
        if (msg.id == MSG_START_DOWNLOAD) {
            pending_request_ = ReadStartRequest(msg);
            msg.Rewind();
            current_ = pending_request_;  // a refused start reports at once
            running_ = pending_request_.full_name.empty() ? -1 : static_cast<int>(started_.size());
        } else if (msg.id == MSG_GET_COMPLETED_SIZE) {
            std::string key;
            msg.ReadStrAssign(key);
            msg.Rewind();
            expected_answer_ = 0;
            for (const Started& s : started_)
                if (s.request.full_name == key || s.request.url == key) expected_answer_ = s.done;
        }
    }
    void Handled() { running_ = -1; }
    void SetThreads(size_t n) { threads_ = n; }
    size_t starts() const { return started_.size(); }
    bool waiting() const { return !pending_.empty(); }

private:
    struct Pending {
        std::function<void()> job;
        size_t index;
    };
    FuzzedDataProvider& in_;
    TraceWriter& trace_;
    size_t threads_ = 2;
    std::deque<Pending> pending_;
    std::vector<Started> started_;
    StartRequest pending_request_, current_;
    int running_ = -1;
    int64_t expected_answer_ = 0;
    int replies_ = 0;
};

CShareMsg ShapedCommand(FuzzedDataProvider& in, const std::vector<std::string>& names) {
    auto name = [&] {
        return names.empty() || in.ConsumeBool()
                   ? in.ConsumeRandomLengthString(12)
                   : names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)];
    };
    CShareMsg m;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            m.id = MSG_START_DOWNLOAD;
            m.WriteString("tag");
            m.WriteString(name());  // url
            m.WriteString("");
            m.WriteString("");
            m.WriteUint64(in.ConsumeIntegral<uint64_t>());
            m.WriteString(name());  // full name
            m.WriteString("");
            m.WriteUint64(0);
            m.WriteString("");
            m.WriteInt64(in.ConsumeIntegral<int32_t>());
            for (int i = 0; i < 3; ++i)
                m.WriteInt64(in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int64_t>(1, 1 << 30));
            m.WriteUint(0);
            m.WriteString("");
            break;
        case 1:
            m.id = MSG_CANCEL_DOWNLOAD;
            m.WriteString(name());
            m.WriteString(name());
            m.WriteUint(in.ConsumeBool());
            m.WriteInt64(0);
            break;
        case 2:
            m.id = MSG_GET_COMPLETED_SIZE;
            m.WriteString(name());
            break;
        default:
            m.id = MSG_SPEED_LIMIT_CONTROL;
            m.WriteInt(in.ConsumeIntegral<int32_t>());
            m.WriteWString(L"");
            break;
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TraceWriter trace;
    trace.SetTap(CheckLine);
    MemoryPort port(in, trace);
    port.SetThreads(in.ConsumeIntegralInRange<size_t>(0, 3));
    ServiceCore core(port, trace, 65536, 0);
    const bool accept = in.ConsumeBool();
    std::vector<std::string> names;

    for (int step = 0; step < 48 && in.remaining_bytes() > 0 && port.starts() < 64; ++step) {
        std::vector<CShareMsg> received;
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: {  // any bytes the channel decodes
                CShareMsg msg;
                const std::string bytes = in.ConsumeRandomLengthString(256);
                if (msg.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                    received.push_back(msg);
                break;
            }
            case 1: {  // a script the play-script control names
                std::vector<ScriptEntry> entries;
                std::string error;
                if (!ParseScript(in.ConsumeRandomLengthString(256), entries, error)) {
                    CheckLine(FormatErrorLine(
                        nullptr, CodeConversion::t2utf8(CodeConversion::utf82t(error))));
                }
                for (auto& e : entries) trace.Write("out", e.msg);
                break;
            }
            case 2: port.RunOne(); break;
            default: {
                CShareMsg m = ShapedCommand(in, names);
                if (m.id == MSG_START_DOWNLOAD) {
                    const StartRequest r = ReadStartRequest(m);
                    m.Rewind();
                    names.push_back(r.full_name);
                    names.push_back(r.url);
                }
                received.push_back(m);
                break;
            }
        }
        for (CShareMsg& msg : received) {
            const bool sender_known = in.ConsumeIntegralInRange<int>(0, 7) != 0;
            const bool from_adapter = in.ConsumeIntegralInRange<int>(0, 7) != 0;
            const bool control = IsControl(msg.id);
            const char* ignored =
                WhyIgnored(msg.id, sender_known, !control && from_adapter, accept);
            if (control && !ignored && !(sender_known && accept)) abort();
            if (!control && !ignored && !(sender_known && from_adapter)) abort();
            const std::vector<CShareMsg::Kind> before = Kinds(msg);
            trace.Write("in", msg, ignored);
            if (Kinds(msg) != before)
                abort();  // the trace left the message readable from its start
            if (ignored) continue;
            port.Expect(msg);
            core.Handle(msg, in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 0 : 1);
            port.Handled();
        }
    }
    while (port.waiting()) port.RunOne();
    return 0;
}
