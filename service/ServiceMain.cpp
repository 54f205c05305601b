// REZidodora.exe, the reference download service: registers the service's
// endpoint, reports ready, keeps the adapter's keep-alive fresh, publishes
// whether it runs elevated, performs downloads, and traces every message.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Download.h"
#include "Options.h"
#include "Receive.h"
#include "Script.h"
#include "ServiceCore.h"
#include "ServiceProtocol.h"
#include "Trace.h"
#include "WorkerPool.h"
#include "oskel/Oskel.h"
#include "pontil/ShareAgent.h"
#include "rez/Messages.h"
#include "varnex/Varnex.h"

namespace rezsvc {
namespace {

// While the admin value cannot be published (another process holds its
// record), the publish is tried again this often.
constexpr uint32_t kPublishRetryMs = 200;

class Service : public CShareAgentListener, public ServicePort {
public:
    explicit Service(const ServiceOptions& o)
        : opt_(o),
          start_tick_(GetTickCount64()),
          core_(*this, trace_, o.chunk_bytes, o.chunk_delay_ms),
          downloads_(kMaxDownloads) {}

    int Run() {
        if (!opt_.trace_path.empty() && !trace_.Open(opt_.trace_path)) {
            std::fprintf(stderr, "REZidodora: cannot open the trace file %s\n",
                         opt_.trace_path.c_str());
            return 2;
        }
        std::vector<ScriptEntry> script;
        if (!opt_.script_path.empty()) {
            std::string text, error;
            if (!ReadWholeFile(opt_.script_path, text)) {
                std::fprintf(stderr, "REZidodora: cannot read the script %s\n",
                             opt_.script_path.c_str());
                return 2;
            }
            if (!ParseScript(text, script, error)) {
                std::fprintf(stderr, "REZidodora: script %s: %s\n", opt_.script_path.c_str(),
                             error.c_str());
                return 2;
            }
        }
        TrustLauncher();
        // A record held against the service (by another program, or left held
        // by a dead one) does not keep it out: the library finds it by its
        // window and its image.
        CShareAgent::MayOpenBesideHeldName(rez::kServiceEndpoint);
        // Under Wine the first window of a fresh session can fail to appear;
        // anything but a taken or bad name is worth a few more tries.
        for (int attempt = 0;; ++attempt) {
            agent_ = std::make_unique<CShareAgent>(rez::kServiceEndpoint, "REZidodora", this,
                                                   GetCommandLineW());
            const CShareAgent::InitResult r = agent_->init_result();
            if (r == CShareAgent::InitResult::kOpen || r == CShareAgent::InitResult::kNameTaken ||
                r == CShareAgent::InitResult::kBadName || attempt == 4)
                break;
            agent_.reset();
            Sleep(100);
        }
        if (agent_->init_result() != CShareAgent::InitResult::kOpen) {
            std::fprintf(stderr, "REZidodora: cannot register the endpoint (%d)\n",
                         static_cast<int>(agent_->init_result()));
            agent_.reset();
            return 3;
        }
        // Helper threads run until the process ends; it ends by ExitProcess.
        if (!opt_.withhold_ready)
            std::thread([this] { SendReadyWhenAdapterIsUp(opt_.ready_delay_ms); }).detach();
        if (!script.empty())
            std::thread([this, s = std::move(script)]() mutable {
                PlayScript(s, start_tick_);
            }).detach();

        // Runs until killed, or until the exit switch or control message ends
        // it. Sleeps until the next switch or publish retry falls due or a
        // control wakes it: an idle service costs no wake-ups of its own.
        bool published = !opt_.publish_admin;
        {
            rez::MutexLock lock(mutex_);
            for (;;) {
                if (exit_now_) break;
                if (!published) {
                    lock.Unlock();
                    published = PublishAdminValue();
                    lock.Lock();
                    if (exit_now_) break;
                }
                const uint64_t now = Elapsed();
                if (opt_.exit_after && now >= opt_.exit_after_ms) break;
                if (opt_.hang_after && !hung_ && now >= opt_.hang_after_ms) hung_ = true;
                uint64_t due = UINT64_MAX;
                if (opt_.exit_after) due = std::min<uint64_t>(due, opt_.exit_after_ms);
                if (opt_.hang_after && !hung_) due = std::min<uint64_t>(due, opt_.hang_after_ms);
                if (!published) due = std::min<uint64_t>(due, now + kPublishRetryMs);
                if (due == UINT64_MAX) {
                    lock.Wait(cv_);
                } else {
                    lock.WaitUntil(cv_, std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(due - now));
                }
            }
        }
        // An exit stands for a service that vanished: leave without goodbyes.
        std::fflush(nullptr);
        ExitProcess(0);
    }

    // Sends msg to the adapter's endpoint; false when it is not registered.
    bool SendToAdapter(CShareMsg& msg) override {
        if (hung_) return false;
        AgentHandle adapter = Adapter(false);
        if (!adapter) return false;
        trace_.Write("out", msg);
        using Result = CShareAgent::PostResult;
        if (agent_->PutMsg(adapter, msg) == Result::kPosted) return true;
        // The adapter may have opened its endpoint again since we looked.
        AgentHandle now = Adapter(true);
        return now && now != adapter && agent_->PutMsg(now, msg) == Result::kPosted;
    }

    // Every message is traced; WhyIgnored says which are obeyed. Nothing
    // thrown leaves here: the channel's thread must go on delivering.
    void OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t) override {
        try {
            const bool from_adapter = !IsControl(msg->id) && FromAdapter(*msg);
            const char* ignored =
                WhyIgnored(msg->id, msg->sender != nullptr, from_adapter, opt_.accept_control);
            trace_.Write("in", *msg, ignored);
            if (opt_.hang_after && Elapsed() >= opt_.hang_after_ms) hung_ = true;
            if (hung_) HangForever();
            if (!ignored) Handle(*msg, flags);
        } catch (const std::exception& e) {
            trace_.WriteError(msg, std::string("handling failed: ") + e.what());
        } catch (...) {
            trace_.WriteError(msg, "handling failed");
        }
    }

    void Reply(CShareMsg& request, CShareMsg& reply) override { agent_->ReplyMsg(request, reply); }
    bool RunOnWorker(std::function<void()> job) override {
        return downloads_.TryRun(std::move(job));
    }
    void Download(const DownloadRequest& request, DownloadControl& control,
                  DownloadSink& sink) override {
        RunDownload(request, control, sink);
    }

private:
    // Launched by the library, the service believes only the process that
    // launched it to be the library: the launch handed it a handle of that
    // process through its handle table (CommonUtils::TakeLauncherHandle),
    // which no other process can do by a name, a record or the command
    // line. Once the launcher has ended there is nobody to serve: the
    // service leaves, and the next host launches its own. Started otherwise
    // (by hand), it believes the library's name record.
    void TrustLauncher() {
        HANDLE launcher = static_cast<HANDLE>(CommonUtils::TakeLauncherHandle());
        if (!launcher) return;
        CShareAgent::PeerIdentity identity;
        identity.process_id = GetProcessId(launcher);
        CShareAgent::RequirePeer(rez::kAdapterEndpoint, identity);
        std::thread([this, launcher] {
            WaitForSingleObject(launcher, INFINITE);
            rez::MutexLock lock(mutex_);
            exit_now_ = true;
            cv_.notify_all();
        }).detach();
    }

    // The adapter's endpoint, as last looked up (again when refresh is set or
    // none was found). A handle names one endpoint's window for as long as
    // it lives, so a kept one never names another endpoint.
    AgentHandle Adapter(bool refresh) {
        AgentHandle h = refresh ? nullptr : adapter_.load();
        if (!h) adapter_ = h = agent_->FindAgent(rez::kAdapterEndpoint);
        return h;
    }

    // msg.sender is the endpoint the channel authenticated for the
    // connection: the process behind it owns that endpoint.
    bool FromAdapter(const CShareMsg& msg) {
        return msg.sender && (msg.sender == Adapter(false) || msg.sender == Adapter(true));
    }

    void Handle(CShareMsg& msg, uint32_t flags) {
        msg.Rewind();
        // A busy service: nothing more is read meanwhile, so the adapter's
        // window to it fills.
        if (msg.id == MSG_START_DOWNLOAD && opt_.first_start_pause_ms &&
            !paused_at_start_.exchange(true))
            Sleep(opt_.first_start_pause_ms);
        if (core_.Handle(msg, flags)) return;
        switch (msg.id) {
            case MSG_HEARTBEAT:
                // A repeated ready notification refreshes the adapter's keep-alive
                // and nothing else; before the first one, silence keeps it unready.
                if (ready_sent_ && !opt_.ready_once) SendReady();
                break;
            case rez::kCtlSendReady: SendReady(); break;
            case rez::kCtlHang:
                hung_ = true;
                HangForever();
                break;
            case rez::kCtlPlayScript: PlayScriptFile(msg); break;
            case rez::kCtlExit: {
                rez::MutexLock lock(mutex_);
                exit_now_ = true;
                cv_.notify_all();
                break;
            }
            default: break;  // recorded in the trace; nothing else to do
        }
    }

    uint64_t Elapsed() const { return GetTickCount64() - start_tick_; }

    [[noreturn]] void HangForever() {
        for (;;) Sleep(INFINITE);
    }

    // False while the value's record belongs to another live endpoint; the
    // first failure is traced.
    bool PublishAdminValue() {
        std::string text = opt_.admin_text;
        if (!opt_.admin_text_given)
            text = CommonUtils::IsAdministrator(GetCurrentProcess()) ? "1" : "0";
        if (agent_->SetValue(rez::kAdminValueName, text)) return true;
        if (!publish_failed_)
            trace_.WriteError(nullptr, "cannot publish sv_download_admin_; trying again");
        publish_failed_ = true;
        return false;
    }

    void SendReady() {
        CShareMsg ready;
        rez::Encode(rez::ServiceReady{}, ready);
        if (SendToAdapter(ready)) ready_sent_ = true;
    }

    // The adapter opens its endpoint only after it launched the service, so the
    // first ready notification waits until that endpoint is there: looked for
    // often at first, then seldom, for a service started with no adapter.
    void SendReadyWhenAdapterIsUp(uint32_t delay_ms) {
        Sleep(delay_ms);
        const uint64_t since = GetTickCount64();
        while (!ready_sent_ && !hung_) {
            SendReady();
            if (!ready_sent_) Sleep(GetTickCount64() - since < 10000 ? 20 : 250);
        }
    }

    // Plays entries at their times after base (a GetTickCount64 value).
    void PlayScript(std::vector<ScriptEntry>& script, uint64_t base) {
        for (ScriptEntry& e : script) {
            const uint64_t elapsed = GetTickCount64() - base;
            if (e.at_ms > elapsed) Sleep(static_cast<DWORD>(e.at_ms - elapsed));
            // Give the adapter up to ten seconds to appear.
            for (int i = 0; i < 500 && !SendToAdapter(e.msg); ++i) Sleep(20);
        }
    }

    void PlayScriptFile(CShareMsg& m) {
        rez::CtlPlayScript control;
        rez::Decode(m, control);
        const std::string& path = control.path;
        std::string text, error;
        std::vector<ScriptEntry> script;
        if (!ReadWholeFile(path, text) || !ParseScript(text, script, error)) {
            std::fprintf(stderr, "REZidodora: cannot play the script %s: %s\n", path.c_str(),
                         error.empty() ? "unreadable" : error.c_str());
            return;
        }
        const uint64_t now = GetTickCount64();
        std::thread([this, s = std::move(script), now]() mutable { PlayScript(s, now); }).detach();
    }

    ServiceOptions opt_;
    const uint64_t start_tick_;
    TraceWriter trace_;
    std::unique_ptr<CShareAgent> agent_;
    std::atomic<AgentHandle> adapter_{nullptr};
    std::atomic<bool> ready_sent_{false}, hung_{false};
    std::atomic<bool> paused_at_start_{false};
    bool publish_failed_ = false;  // main thread only
    rez::Mutex mutex_;
    std::condition_variable cv_;
    bool exit_now_ GUARDED_BY(mutex_) = false;
    ServiceCore core_;
    WorkerPool downloads_;  // last: its destructor waits for jobs that use the members above
};

// Arguments as UTF-8: the environment variable's first, then the command line's.
std::vector<std::string> CollectArgs() {
    std::vector<std::string> args;
    wchar_t env[32768];
    const DWORD n = GetEnvironmentVariableW(kArgsVariable, env, 32768);
    if (n > 0 && n < 32768) args = SplitArgs(CodeConversion::t2utf8(env));
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) args.push_back(CodeConversion::t2utf8(argv[i]));
    if (argv) LocalFree(argv);
    return args;
}

}  // namespace
}  // namespace rezsvc

int main() {
    using namespace rezsvc;
    ServiceOptions options;
    std::string error;
    if (!ParseOptions(CollectArgs(), options, error)) {
        std::fprintf(stderr, "REZidodora: %s\n%s", error.c_str(), UsageText());
        return 2;
    }
    if (options.help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    static Service service(options);  // lives until ExitProcess
    return service.Run();
}
