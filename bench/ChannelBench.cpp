// Channel rates against raw named pipes, between the same two processes.
//   channel_bench              measures and prints
//   channel_bench peer <pipe> <driver-endpoint> <peer-endpoint>   the other process
// Raw: a message-mode pipe with blocking reads and writes, 64-byte messages.
// Channel: PutMsg and SendMsg with messages whose frames are 64 bytes too.
// Each figure is the best of a few interleaved rounds: the machine is shared.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "pontil/ShareAgent.h"

namespace {

constexpr DWORD kMessageBytes = 64;
constexpr int kPosts = 10000;
constexpr int kRoundTrips = 2000;
constexpr int kRounds = 5;
// Channel frame: 8 bytes of header, then id (4), tag (1), length (4) and text.
constexpr size_t kTextBytes = kMessageBytes - 8 - 9;

constexpr uint32_t kBenchPost = 1, kBenchFlush = 2, kBenchEcho = 3, kBenchReady = 4;
constexpr char kRawPost = 'P', kRawFlush = 'F', kRawEcho = 'R', kRawQuit = 'Q';

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return double(b.QuadPart - a.QuadPart) / double(f.QuadPart);
}

LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return t;
}

class PeerListener : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg* msg, uint32_t flags, uint32_t) override {
        if (msg->id == kBenchPost) {
            ++posts;
        } else if (flags == 1 && agent) {
            CShareMsg reply;
            reply.id = msg->id;
            if (msg->id == kBenchFlush) reply.WriteUint(posts);
            agent->ReplyMsg(*msg, reply);
        }
    }
    CShareAgent* agent = nullptr;
    uint32_t posts = 0;
};

class DriverListener : public CShareAgentListener {
public:
    void OnRecvMsg(CShareMsg* msg, uint32_t, uint32_t) override {
        if (msg->id == kBenchReady) ::SetEvent(ready);
    }
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

int Peer(const std::wstring& pipe_name, const std::wstring& driver_name, const std::wstring& peer_name) {
    PeerListener listener;
    CShareAgent agent(peer_name, "channel_bench", &listener, ::GetCommandLineW());
    if (agent.init_result != 0) return 2;
    listener.agent = &agent;
    HANDLE pipe = ::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    CShareMsg ready;
    ready.id = kBenchReady;
    agent.PutMsg(agent.FindAgent(driver_name.c_str()), ready);

    char buf[kMessageBytes];
    for (;;) {
        DWORD got = 0, written = 0;
        if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0) return 4;
        if (buf[0] == kRawQuit) return 0;
        if (buf[0] == kRawFlush || buf[0] == kRawEcho) {
            if (!::WriteFile(pipe, buf, got, &written, nullptr)) return 5;
        }
    }
}

struct Rates {
    double posts = 0, round_trips = 0;
};

Rates RawRound(HANDLE pipe) {
    char msg[kMessageBytes] = {};
    char back[kMessageBytes];
    DWORD n = 0;
    Rates r;
    msg[0] = kRawPost;
    LARGE_INTEGER t0 = Now();
    for (int i = 0; i < kPosts; ++i) ::WriteFile(pipe, msg, sizeof msg, &n, nullptr);
    msg[0] = kRawFlush;
    ::WriteFile(pipe, msg, sizeof msg, &n, nullptr);
    ::ReadFile(pipe, back, sizeof back, &n, nullptr);
    r.posts = kPosts / Seconds(t0, Now());
    msg[0] = kRawEcho;
    t0 = Now();
    for (int i = 0; i < kRoundTrips; ++i) {
        ::WriteFile(pipe, msg, sizeof msg, &n, nullptr);
        ::ReadFile(pipe, back, sizeof back, &n, nullptr);
    }
    r.round_trips = kRoundTrips / Seconds(t0, Now());
    return r;
}

Rates ChannelRound(CShareAgent& agent, AgentHandle peer, bool* ok) {
    Rates r;
    CShareMsg post;
    post.id = kBenchPost;
    post.WriteString(std::string(kTextBytes, 'p'));
    CShareMsg flush;
    flush.id = kBenchFlush;
    flush.WriteString(std::string(kTextBytes, 'f'));
    CShareMsg reply;
    LARGE_INTEGER t0 = Now();
    for (int i = 0; i < kPosts; ++i) {
        if (!agent.PutMsg(peer, post)) *ok = false;
    }
    if (agent.SendMsg(peer, flush, reply) != 0) *ok = false;
    r.posts = kPosts / Seconds(t0, Now());
    CShareMsg echo;
    echo.id = kBenchEcho;
    echo.WriteString(std::string(kTextBytes, 'e'));
    t0 = Now();
    for (int i = 0; i < kRoundTrips; ++i) {
        CShareMsg back;
        if (agent.SendMsg(peer, echo, back) != 0) *ok = false;
    }
    r.round_trips = kRoundTrips / Seconds(t0, Now());
    return r;
}

int Driver() {
    const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
    const std::wstring pipe_name = L"\\\\.\\pipe\\rezbench." + suffix;
    const std::wstring driver_name = L"rezbench.driver." + suffix;
    const std::wstring peer_name = L"rezbench.peer." + suffix;

    HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0,
                                     nullptr);
    DriverListener listener;
    CShareAgent agent(driver_name, "channel_bench", &listener, ::GetCommandLineW());
    if (pipe == INVALID_HANDLE_VALUE || agent.init_result != 0) {
        std::printf("bench: setup failed\n");
        return 1;
    }
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" peer " + pipe_name + L" " + driver_name + L" " + peer_name;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("bench: cannot start the peer\n");
        return 1;
    }
    ::CloseHandle(pi.hThread);
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    if (::WaitForSingleObject(listener.ready, 20000) != WAIT_OBJECT_0) {
        std::printf("bench: the peer did not report\n");
        ::TerminateProcess(pi.hProcess, 1);
        return 1;
    }
    AgentHandle peer = agent.FindAgent(peer_name.c_str());

    Rates raw, channel;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        Rates a = RawRound(pipe);
        Rates b = ChannelRound(agent, peer, &ok);
        raw.posts = std::max(raw.posts, a.posts);
        raw.round_trips = std::max(raw.round_trips, a.round_trips);
        channel.posts = std::max(channel.posts, b.posts);
        channel.round_trips = std::max(channel.round_trips, b.round_trips);
    }
    char quit[kMessageBytes] = {kRawQuit};
    DWORD n = 0;
    ::WriteFile(pipe, quit, sizeof quit, &n, nullptr);
    if (::WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hProcess);

    std::printf("posts: %.0f/s raw %.0f/s ratio %.2f\n", channel.posts, raw.posts, channel.posts / raw.posts);
    std::printf("requests: %.0f/s raw %.0f/s ratio %.2f\n", channel.round_trips, raw.round_trips,
                channel.round_trips / raw.round_trips);
    if (!ok) std::printf("bench: some channel calls failed\n");
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 5 && std::wstring(argv[1]) == L"peer") return Peer(argv[2], argv[3], argv[4]);
    return Driver();
}
