// Channel rates against raw named pipes, between the same two processes.
//   channel_bench              measures and prints
//   channel_bench peer <pipe> <driver-endpoint> <peer-endpoint>   the other process
// Raw: a message-mode pipe, 64-byte messages; the peer reads and writes
// blocking, the driver overlapped and waits for each (bounded, so a peer that
// died cannot hang the bench).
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
constexpr DWORD kWaitMs = 20000;  // bound of the connect, the ready post and every raw read or write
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

// The driver's end of the raw pipe (overlapped).
class RawPipe {
public:
    RawPipe(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~RawPipe() {
        if (event_) ::CloseHandle(event_);
    }
    // Waits for the peer to open the pipe, for as long as the peer lives
    // and at most kWaitMs.
    bool Connect(HANDLE peer_process) {
        OVERLAPPED ov{};
        ov.hEvent = event_;
        if (::ConnectNamedPipe(pipe_, &ov)) return true;
        const DWORD status = ::GetLastError();
        if (status == ERROR_PIPE_CONNECTED) return true;
        if (status != ERROR_IO_PENDING) return false;
        const HANDLE waits[] = {event_, peer_process};
        if (::WaitForMultipleObjects(2, waits, FALSE, kWaitMs) != WAIT_OBJECT_0) {
            Abandon(&ov);
            return false;
        }
        DWORD n = 0;
        return ::GetOverlappedResult(pipe_, &ov, &n, FALSE) != FALSE;
    }
    bool Write(const char* data, DWORD size) { return Transfer(true, const_cast<char*>(data), size) == size; }
    bool Read(char* data, DWORD size) { return Transfer(false, data, size) > 0; }

private:
    // Bytes moved, or 0 on failure or when the bound passed.
    DWORD Transfer(bool write, char* data, DWORD size) {
        OVERLAPPED ov{};
        ov.hEvent = event_;
        DWORD n = 0;
        const BOOL done = write ? ::WriteFile(pipe_, data, size, nullptr, &ov) : ::ReadFile(pipe_, data, size, nullptr, &ov);
        if (!done) {
            if (::GetLastError() != ERROR_IO_PENDING) return 0;
            // Only a pending operation is waited for: a wait costs a round
            // trip to the Wine server, which would slow the baseline down.
            if (::WaitForSingleObject(event_, kWaitMs) != WAIT_OBJECT_0) {
                Abandon(&ov);
                return 0;
            }
        }
        if (!::GetOverlappedResult(pipe_, &ov, &n, FALSE)) return 0;
        return n;
    }
    // The operation must end before its OVERLAPPED goes out of scope.
    void Abandon(OVERLAPPED* ov) {
        DWORD n = 0;
        ::CancelIoEx(pipe_, ov);
        ::GetOverlappedResult(pipe_, ov, &n, TRUE);
    }
    HANDLE pipe_;
    HANDLE event_;
};

Rates RawRound(RawPipe& pipe, bool* ok) {
    char msg[kMessageBytes] = {};
    char back[kMessageBytes];
    Rates r;
    msg[0] = kRawPost;
    LARGE_INTEGER t0 = Now();
    for (int i = 0; i < kPosts && *ok; ++i) *ok = pipe.Write(msg, sizeof msg);
    msg[0] = kRawFlush;
    *ok = *ok && pipe.Write(msg, sizeof msg) && pipe.Read(back, sizeof back) && back[0] == kRawFlush;
    r.posts = kPosts / Seconds(t0, Now());
    msg[0] = kRawEcho;
    t0 = Now();
    for (int i = 0; i < kRoundTrips && *ok; ++i) {
        *ok = pipe.Write(msg, sizeof msg) && pipe.Read(back, sizeof back) && back[0] == kRawEcho;
    }
    r.round_trips = kRoundTrips / Seconds(t0, Now());
    return r;
}

// Each round's posts and the flush must all arrive: the flush reply carries
// the peer's running count of posts.
Rates ChannelRound(CShareAgent& agent, AgentHandle peer, uint32_t expected_posts, bool* ok) {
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
    uint32_t counted = 0;
    if (agent.SendMsg(peer, flush, reply) != 0 || !reply.ReadUint(counted)) {
        std::printf("bench: the flush request failed\n");
        *ok = false;
    } else if (counted != expected_posts) {
        std::printf("bench: the peer counted %u posts, %u were sent\n", static_cast<unsigned>(counted),
                    static_cast<unsigned>(expected_posts));
        *ok = false;
    }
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

    HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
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
    RawPipe raw_pipe(pipe);
    const auto fail = [&](const char* what) {
        std::printf("bench: %s\n", what);
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, kWaitMs);
        ::CloseHandle(pi.hProcess);
        return 1;
    };
    if (!raw_pipe.Connect(pi.hProcess)) return fail("the peer did not open the raw pipe");
    if (::WaitForSingleObject(listener.ready, kWaitMs) != WAIT_OBJECT_0) return fail("the peer did not report");
    AgentHandle peer = agent.FindAgent(peer_name.c_str());

    Rates raw, channel;
    bool raw_ok = true, ok = true;
    for (int round = 0; round < kRounds && raw_ok && ok; ++round) {
        Rates a = RawRound(raw_pipe, &raw_ok);
        Rates b = ChannelRound(agent, peer, static_cast<uint32_t>(kPosts * (round + 1)), &ok);
        raw.posts = std::max(raw.posts, a.posts);
        raw.round_trips = std::max(raw.round_trips, a.round_trips);
        channel.posts = std::max(channel.posts, b.posts);
        channel.round_trips = std::max(channel.round_trips, b.round_trips);
    }
    if (!raw_ok) return fail("a raw pipe read or write failed");
    if (!ok) return fail("some channel calls failed");
    char quit[kMessageBytes] = {kRawQuit};
    raw_pipe.Write(quit, sizeof quit);
    if (::WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hProcess);

    std::printf("posts: %.0f/s raw %.0f/s ratio %.2f\n", channel.posts, raw.posts, channel.posts / raw.posts);
    std::printf("requests: %.0f/s raw %.0f/s ratio %.2f\n", channel.round_trips, raw.round_trips,
                channel.round_trips / raw.round_trips);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 5 && std::wstring(argv[1]) == L"peer") return Peer(argv[2], argv[3], argv[4]);
    return Driver();
}
