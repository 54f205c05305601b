// Peer program of the channel tests.
//   channel_peer echo  <name> <test-name>  endpoint <name>: follows the commands of
//                                          ChannelTestProtocol.h, reports kReady
//   channel_peer forge <test-name> <claimed-name>  connects to the test's pipe
//                                          by hand, claims <claimed-name> and posts kForged
//   channel_peer squat <victim-name> <report-file>  creates a window of the
//                                          endpoint class titled <victim-name> and
//                                          pipe instances under the victim's pipe name;
//                                          writes "ready", "connected" per client, and
//                                          "got <n>" per read that brought data
//   channel_peer take  <name>             exit code = init_result of an endpoint <name>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ChannelTestProtocol.h"
#include "pontil/ChannelFrame.h"
#include "pontil/ShareAgent.h"

using namespace channel_test;

namespace {

// How long a post the test waits for is repeated: PutMsg gives up after
// kPostTimeoutMs when the test is slow to read, and a refused post is never
// delivered later, so repeating it neither loses nor duplicates.
constexpr DWORD kPostBoundMs = 60000;

bool Post(CShareAgent& from, AgentHandle to, const CShareMsg& msg, DWORD deadline) {
    for (;;) {
        if (from.PutMsg(to, msg)) return true;
        if (static_cast<int32_t>(::GetTickCount() - deadline) >= 0) return false;
    }
}

class EchoPeer : public CShareAgentListener {
public:
    EchoPeer(const std::wstring& name, const std::wstring& test_name) : test_name_(test_name) {
        agent_ = new CShareAgent(name, "channel_peer", this, ::GetCommandLineW());
    }
    int Run() {
        if (agent_->init_result != 0) return 10 + agent_->init_result;
        CShareMsg ready;
        ready.id = kReady;
        // The test opened its endpoint before it started us.
        if (!Post(*agent_, agent_->FindAgent(test_name_.c_str()), ready, ::GetTickCount() + kPostBoundMs)) return 2;
        ::WaitForSingleObject(::CreateEventW(nullptr, TRUE, FALSE, nullptr), INFINITE);
        return 0;
    }

    void OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t) override {
        switch (msg->id) {
            case kSeq: {
                uint32_t seq = 0;
                msg->ReadUint(seq);
                if (seq != count_) in_order_ = false;
                ++count_;
                break;
            }
            case kReport: {
                CShareMsg reply;
                reply.id = kReport;
                reply.WriteUint(count_);
                reply.WriteUint(in_order_ ? 1 : 0);
                agent_->ReplyMsg(*msg, reply);
                break;
            }
            case kEcho: {
                CShareMsg reply = *msg;
                reply.Rewind();
                agent_->ReplyMsg(*msg, reply);
                break;
            }
            case kSlowEcho: {
                uint32_t delay = 0, tag = 0;
                msg->ReadUint(delay);
                msg->ReadUint(tag);
                ::Sleep(delay);
                CShareMsg reply;
                reply.id = kSlowEcho;
                reply.WriteUint(tag);
                agent_->ReplyMsg(*msg, reply);
                break;
            }
            case kHang:
                ::Sleep(INFINITE);
                break;
            case kPostBack: {
                uint32_t n = 0;
                msg->ReadUint(n);
                AgentHandle test = agent_->FindAgent(test_name_.c_str());
                // One bound for the whole batch; past it the count comes up short.
                const DWORD deadline = ::GetTickCount() + kPostBoundMs;
                uint32_t sent = 0;
                for (uint32_t i = 0; i < n; ++i) {
                    CShareMsg seq;
                    seq.id = kSeq;
                    seq.WriteUint(i);
                    if (Post(*agent_, test, seq, deadline)) ++sent;
                }
                CShareMsg done;
                done.id = kDone;
                done.WriteUint(sent);
                Post(*agent_, test, done, ::GetTickCount() + kPostBoundMs);
                break;
            }
            case kPublish: {
                std::wstring name;
                std::string text;
                msg->ReadWStrAssign(name);
                msg->ReadStrAssign(text);
                CShareMsg reply;
                reply.id = kPublish;
                reply.WriteUint(agent_->SetValue(name.c_str(), text) ? 1 : 0);
                agent_->ReplyMsg(*msg, reply);
                break;
            }
            case kPing: {
                CShareMsg pong;
                pong.id = kPong;
                Post(*agent_, agent_->FindAgent(test_name_.c_str()), pong, ::GetTickCount() + kPostBoundMs);
                break;
            }
            case kExit:
                ::ExitProcess(0);
        }
        (void)flags;
    }

private:
    std::wstring test_name_;
    CShareAgent* agent_ = nullptr;
    uint32_t count_ = 0;
    bool in_order_ = true;
};

std::wstring PipeNameOf(HWND window) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    wchar_t buf[96];
    ::wsprintfW(buf, L"\\\\.\\pipe\\rezchan.%lu.%08lX", static_cast<unsigned long>(pid),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window)));
    return buf;
}

std::vector<uint8_t> Frame(uint8_t kind, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(8 + payload.size(), 0);
    frame[0] = kind;
    std::copy(payload.begin(), payload.end(), frame.begin() + 8);
    return frame;
}

// Talks the wire format by hand: a hello that claims another endpoint's name,
// then one post.
int Forge(const std::wstring& test_name, const std::wstring& claimed) {
    HWND test = ::FindWindowExW(HWND_MESSAGE, nullptr, L"RezChannelEndpoint", test_name.c_str());
    if (!test) return 3;
    HANDLE pipe = ::CreateFileW(PipeNameOf(test).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 4;
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    CShareMsg forged;
    forged.id = kForged;
    // Before the real post: frames the receiver must drop without harm.
    const std::vector<uint8_t> short_frame = {2, 0, 0};
    std::vector<uint8_t> oversized = Frame(2, std::vector<uint8_t>(CShareMsg::kMaxMessageBytes + 100, 0x41));
    std::vector<uint8_t> garbage = Frame(2, {0x03, 0x01, 0x00, 0x00, 0x00, 0x09, 0xFF, 0xFF});
    const std::vector<uint8_t> frames[] = {pontil::MakeHelloFrame(claimed), short_frame, oversized, garbage, Frame(2, forged.Serialize())};
    for (const auto& f : frames) {
        DWORD written = 0;
        if (!::WriteFile(pipe, f.data(), static_cast<DWORD>(f.size()), &written, nullptr)) return 5;
    }
    ::FlushFileBuffers(pipe);
    ::Sleep(INFINITE);  // the test ends us
    return 0;
}

int Squat(const std::wstring& victim, const std::wstring& report) {
    HWND genuine = ::FindWindowExW(HWND_MESSAGE, nullptr, L"RezChannelEndpoint", victim.c_str());
    if (!genuine) return 3;
    const std::wstring pipe_name = PipeNameOf(genuine);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"RezChannelEndpoint";
    ::RegisterClassExW(&wc);
    HWND fake = nullptr;
    for (int i = 0; i < 5 && !fake; ++i) {
        fake = ::CreateWindowExW(0, L"RezChannelEndpoint", victim.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 wc.hInstance, nullptr);
    }
    if (!fake) return 4;
    constexpr int kInstances = 8;
    HANDLE pipes[kInstances];
    HANDLE events[kInstances];
    OVERLAPPED ovs[kInstances] = {};
    for (int i = 0; i < kInstances; ++i) {
        pipes[i] = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                      65536, 65536, 0, nullptr);
        if (pipes[i] == INVALID_HANDLE_VALUE) return 5;
        events[i] = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ovs[i].hEvent = events[i];
        ::ConnectNamedPipe(pipes[i], &ovs[i]);
    }
    FILE* out = _wfopen(report.c_str(), L"w");
    if (!out) return 6;
    std::fprintf(out, "ready\n");
    std::fflush(out);
    std::vector<bool> reading(kInstances, false);
    std::vector<std::vector<char>> bufs(kInstances, std::vector<char>(1 << 16));
    for (;;) {
        DWORD which = ::WaitForMultipleObjects(kInstances, events, FALSE, INFINITE) - WAIT_OBJECT_0;
        if (which >= kInstances) return 7;
        DWORD got = 0;
        const BOOL ok = ::GetOverlappedResult(pipes[which], &ovs[which], &got, FALSE);
        if (reading[which] && (ok || ::GetLastError() == ERROR_MORE_DATA)) {
            std::fprintf(out, "got %lu\n", static_cast<unsigned long>(got));
            std::fflush(out);
        }
        if (!reading[which] && ok) {
            std::fprintf(out, "connected\n");
            std::fflush(out);
        }
        ::ResetEvent(events[which]);
        if (!ok && ::GetLastError() != ERROR_MORE_DATA) {
            // The client went away (it checked who we are and left): listen again.
            ::DisconnectNamedPipe(pipes[which]);
            reading[which] = false;
            ::ConnectNamedPipe(pipes[which], &ovs[which]);
            continue;
        }
        reading[which] = true;
        ::ReadFile(pipes[which], bufs[which].data(), static_cast<DWORD>(bufs[which].size()), nullptr, &ovs[which]);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 1;
    const std::wstring mode = argv[1];
    if (mode == L"echo" && argc >= 4) return EchoPeer(argv[2], argv[3]).Run();
    if (mode == L"forge" && argc >= 4) return Forge(argv[2], argv[3]);
    if (mode == L"squat" && argc >= 4) return Squat(argv[2], argv[3]);
    if (mode == L"take") {
        CShareAgent agent(argv[2], "channel_peer", nullptr, ::GetCommandLineW());
        return agent.init_result;
    }
    return 1;
}
