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
//   channel_peer hostile <mode> <target-name> <test-name> [n | value-name]
//                                          misbehaves towards endpoint <target-name> by hand
//                                          (modes in Hostile below); reports to <test-name>
//                                          kHostileReady when in position, then kHostileReport
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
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
        if (from.PutMsg(to, msg) == CShareAgent::PostResult::kPosted) return true;
        if (static_cast<int32_t>(::GetTickCount() - deadline) >= 0) return false;
    }
}

class EchoPeer : public CShareAgentListener {
public:
    EchoPeer(const std::wstring& name, const std::wstring& test_name) : test_name_(test_name) {
        agent_ = new CShareAgent(name, "channel_peer", this, ::GetCommandLineW());
    }
    int Run() {
        if (agent_->init_result() != CShareAgent::InitResult::kOpen)
            return 10 + static_cast<int>(agent_->init_result());
        CShareMsg ready;
        ready.id = kReady;
        // The test opened its endpoint before it started us.
        if (!Post(*agent_, agent_->FindAgent(test_name_.c_str()), ready,
                  ::GetTickCount() + kPostBoundMs))
            return 2;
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
            case kHang: ::Sleep(INFINITE); break;
            case kHold: {
                std::wstring event_name;
                msg->ReadWStrAssign(event_name);
                HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, event_name.c_str());
                if (event) {
                    ::WaitForSingleObject(event, kPostBoundMs);
                    ::CloseHandle(event);
                }
                break;
            }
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
                Post(*agent_, agent_->FindAgent(test_name_.c_str()), pong,
                     ::GetTickCount() + kPostBoundMs);
                break;
            }
            case kExit: ::ExitProcess(0);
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
    HANDLE pipe = ::CreateFileW(PipeNameOf(test).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 4;
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    CShareMsg forged;
    forged.id = kForged;
    // Before the real post: frames the receiver must drop without harm.
    const std::vector<uint8_t> short_frame = {2, 0, 0};
    std::vector<uint8_t> oversized =
        Frame(2, std::vector<uint8_t>(CShareMsg::kMaxMessageBytes + 100, 0x41));
    std::vector<uint8_t> garbage = Frame(2, {0x03, 0x01, 0x00, 0x00, 0x00, 0x09, 0xFF, 0xFF});
    const std::vector<uint8_t> frames[] = {pontil::MakeHelloFrame(claimed), short_frame, oversized,
                                           garbage, Frame(2, forged.Serialize())};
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
        fake = ::CreateWindowExW(0, L"RezChannelEndpoint", victim.c_str(), 0, 0, 0, 0, 0,
                                 HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    }
    if (!fake) return 4;
    constexpr int kInstances = 8;
    HANDLE pipes[kInstances];
    HANDLE events[kInstances];
    OVERLAPPED ovs[kInstances] = {};
    for (int i = 0; i < kInstances; ++i) {
        pipes[i] = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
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
        ::ReadFile(pipes[which], bufs[which].data(), static_cast<DWORD>(bufs[which].size()),
                   nullptr, &ovs[which]);
    }
}

// ---------------------------------------------------------------- hostile peers
// A raw client connection to an endpoint's pipe, written by hand; empty when
// no instance could be had within a few tries.
HANDLE RawConnect(HWND target, int attempts = 20) {
    const std::wstring name = PipeNameOf(target);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
            return pipe;
        }
        ::WaitNamedPipeW(name.c_str(), 50);
    }
    return INVALID_HANDLE_VALUE;
}

// A blocking write on an overlapped handle; false when the pipe broke.
bool RawWrite(HANDLE pipe, const std::vector<uint8_t>& frame) {
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    BOOL ok = ::WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &ov);
    if (!ok && ::GetLastError() == ERROR_IO_PENDING)
        ok = ::GetOverlappedResult(pipe, &ov, &written, TRUE);
    ::CloseHandle(ov.hEvent);
    return ok != FALSE;
}

// How many of pipes the server closed within bound_ms: a read on each
// returns once the server's end is gone.
uint32_t CountClosed(const std::vector<HANDLE>& pipes, DWORD bound_ms) {
    const DWORD deadline = ::GetTickCount() + bound_ms;
    uint32_t closed = 0;
    std::vector<uint8_t> sink(1 << 16);
    for (HANDLE pipe : pipes) {
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD got = 0;
            BOOL ok = ::ReadFile(pipe, sink.data(), static_cast<DWORD>(sink.size()), nullptr, &ov);
            DWORD err = ok ? 0 : ::GetLastError();
            if (err == ERROR_IO_PENDING) {
                const DWORD left = static_cast<int32_t>(deadline - ::GetTickCount()) > 0
                                       ? deadline - ::GetTickCount()
                                       : 0;
                if (::WaitForSingleObject(ov.hEvent, left) != WAIT_OBJECT_0) {
                    ::CancelIoEx(pipe, &ov);
                    ::GetOverlappedResult(pipe, &ov, &got, TRUE);
                    ::CloseHandle(ov.hEvent);
                    break;
                }
                err = ::GetOverlappedResult(pipe, &ov, &got, FALSE) ? 0 : ::GetLastError();
            }
            ::CloseHandle(ov.hEvent);
            if (err == 0 || err == ERROR_MORE_DATA) continue;  // a reply: read on
            ++closed;
            break;
        }
    }
    return closed;
}

std::vector<uint8_t> RawFrame(pontil::FrameKind kind, uint32_t id, const CShareMsg& msg) {
    return pontil::MakeFrame(kind, id, msg.Serialize());
}

std::wstring NameRecordOf(const std::wstring& name) {
    return L"Local\\rezchan.agent." + name;
}  // plain names only

// Finds the victim's name record among the handles of its process (any
// process of the user may duplicate them) by the owner word it holds.
HANDLE StealRecord(HWND victim) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(victim, &pid);
    const LONGLONG owner = static_cast<LONGLONG>(
        (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(victim) & 0xFFFFFFFFu) << 32) | pid);
    HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (!process) return nullptr;
    for (uintptr_t h = 4; h < 0x10000; h += 4) {
        HANDLE dup = nullptr;
        if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(h), ::GetCurrentProcess(), &dup, 0,
                               FALSE, DUPLICATE_SAME_ACCESS)) {
            continue;
        }
        void* view = ::MapViewOfFile(dup, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG));
        if (view) {
            const bool found = *static_cast<volatile LONGLONG*>(view) == owner;
            ::UnmapViewOfFile(view);
            if (found) {
                ::CloseHandle(process);
                return dup;
            }
        }
        ::CloseHandle(dup);
    }
    ::CloseHandle(process);
    return nullptr;
}

template <class Report>
int Overwrite(CShareAgent& self, HWND victim, const std::wstring& victim_name,
              const std::wstring& test_name, Report& report) {
    uint32_t refused = 0;
    HANDLE h = ::OpenFileMappingW(FILE_MAP_WRITE, FALSE, NameRecordOf(victim_name).c_str());
    if (h) ::CloseHandle(h);
    else refused |= 1;
    h = ::OpenFileMappingW(WRITE_DAC, FALSE, NameRecordOf(victim_name).c_str());
    if (h) ::CloseHandle(h);
    else refused |= 2;

    HANDLE record = StealRecord(victim);
    if (!record) return 20;
    auto* owner = static_cast<volatile LONGLONG*>(
        ::MapViewOfFile(record, FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG)));
    if (!owner) return 21;
    HWND mine = static_cast<HWND>(
        self.FindAgent((L"hostile." + std::to_wstring(::GetCurrentProcessId())).c_str()));
    if (!mine) return 22;
    *owner = static_cast<LONGLONG>(
        (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mine) & 0xFFFFFFFFu) << 32) |
        ::GetCurrentProcessId());

    HWND test = ::FindWindowExW(HWND_MESSAGE, nullptr, L"RezChannelEndpoint", test_name.c_str());
    if (!test) return 23;
    HANDLE pipe = RawConnect(test);
    if (pipe == INVALID_HANDLE_VALUE || !RawWrite(pipe, pontil::MakeHelloFrame(victim_name)))
        return 24;
    CShareMsg forged;
    forged.id = kForged;
    forged.WriteUint(1);
    if (!RawWrite(pipe, RawFrame(pontil::FrameKind::kPost, 0, forged))) return 25;
    report(kHostileReady, refused);
    CShareMsg again;
    again.id = kForged;
    again.WriteUint(2);
    for (int i = 0; i < 3000 && RawWrite(pipe, RawFrame(pontil::FrameKind::kPost, 0, again)); ++i)
        ::Sleep(20);
    ::Sleep(INFINITE);
    return 0;
}

// Modes:
//   idle <n>        n connections that never write: all must be closed
//   hello-idle <n>  n connections that send a hello claiming <test-name>, then nothing
//   malformed <n>   one connection with a hello, then rounds of bad frames; n
//                   connections whose first frame is garbage: those must be closed
//   flood <n>       one connection with a hello, then n posts as fast as the pipe takes them
//   noread <n>      one connection with a hello, then n requests of 4 KiB whose replies
//                   are never read
//   value <name> <how>  publishes value <name>, then corrupts its record: "odd" leaves
//                   it being written forever, "length" gives it a length past the maximum
//   selfauth <n>    n connections whose hello names this process's own endpoint (so
//                   they authenticate), each replaced as soon as the receiver closes it
//   overwrite       (target-name is the victim, not the receiver) tries to open the
//                   victim's name record for writing, and for WRITE_DAC; then takes a
//                   writable handle from the victim process itself, writes its own
//                   owner word into the record, connects to <test-name> claiming the
//                   victim's name and posts kForged 1, reports kHostileReady with
//                   bit 0: the open for writing was refused, bit 1: WRITE_DAC was, and
//                   then posts kForged 2 on that connection every 20 ms
int Hostile(const std::wstring& mode, const std::wstring& target_name,
            const std::wstring& test_name, const std::wstring& arg, const std::wstring& arg2) {
    CShareAgent self(L"hostile." + std::to_wstring(::GetCurrentProcessId()), "channel_peer",
                     nullptr, nullptr);
    if (self.init_result() != CShareAgent::InitResult::kOpen) return 3;
    AgentHandle test = self.FindAgent(test_name.c_str());
    auto report = [&](uint32_t id, uint32_t n) {
        CShareMsg m;
        m.id = id;
        m.WriteUint(n);
        return Post(self, test, m, ::GetTickCount() + kPostBoundMs);
    };
    if (mode == L"value") {
        if (!self.SetValue(arg.c_str(), "genuine")) return 4;
        std::wstring object = L"Local\\rezchan.value.";
        for (wchar_t c : arg) {
            const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                               (c >= L'0' && c <= L'9') || c == L'_' || c == L'-' || c == L'.';
            if (plain) {
                object += c;
            } else {
                wchar_t esc[8];
                ::wsprintfW(esc, L"%%%04X", static_cast<unsigned>(c));
                object += esc;
            }
        }
        HANDLE mapping = ::OpenFileMappingW(FILE_MAP_WRITE, FALSE, object.c_str());
        if (!mapping) return 5;
        // The record: u64 owner, i32 seq, i32 length, text.
        auto* words =
            static_cast<volatile LONG*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 16));
        if (!words) return 6;
        if (arg2 == L"odd") words[2] = 1;
        else words[3] = 0x7FFFFFFF;
        report(kHostileReady, 1);
        ::Sleep(INFINITE);
    }

    HWND target =
        ::FindWindowExW(HWND_MESSAGE, nullptr, L"RezChannelEndpoint", target_name.c_str());
    if (!target) return 7;
    if (mode == L"overwrite") return Overwrite(self, target, target_name, test_name, report);
    if (mode == L"selfauth") {
        const std::wstring own = L"hostile." + std::to_wstring(::GetCurrentProcessId());
        const std::vector<uint8_t> own_hello = pontil::MakeHelloFrame(own);
        const uint32_t n = static_cast<uint32_t>(_wtoi(arg.c_str()));
        std::vector<HANDLE> held;
        for (uint32_t i = 0; i < n; ++i) {
            HANDLE pipe = RawConnect(target);
            if (pipe != INVALID_HANDLE_VALUE && RawWrite(pipe, own_hello)) held.push_back(pipe);
        }
        report(kHostileReady, static_cast<uint32_t>(held.size()));
        // Refill: a connection the receiver closed is replaced at once.
        for (;;) {
            for (HANDLE& pipe : held) {
                DWORD avail = 0;
                if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) continue;
                ::CloseHandle(pipe);
                pipe = RawConnect(target, 2);
                if (pipe == INVALID_HANDLE_VALUE || !RawWrite(pipe, own_hello))
                    pipe = INVALID_HANDLE_VALUE;
            }
            held.erase(std::remove(held.begin(), held.end(), INVALID_HANDLE_VALUE), held.end());
            ::Sleep(50);
        }
    }
    const uint32_t n = static_cast<uint32_t>(_wtoi(arg.c_str()));
    const std::vector<uint8_t> hello = pontil::MakeHelloFrame(test_name);
    std::vector<HANDLE> held;
    if (mode == L"idle" || mode == L"hello-idle") {
        for (uint32_t i = 0; i < n; ++i) {
            HANDLE pipe = RawConnect(target, 2);
            if (pipe == INVALID_HANDLE_VALUE) continue;
            if (mode == L"hello-idle" && !RawWrite(pipe, hello)) continue;
            held.push_back(pipe);
        }
        report(kHostileReady, static_cast<uint32_t>(held.size()));
        report(kHostileReport, mode == L"idle" ? CountClosed(held, 20000) : 0);
        ::Sleep(INFINITE);
    }
    HANDLE pipe = RawConnect(target);
    if (pipe == INVALID_HANDLE_VALUE || !RawWrite(pipe, hello)) return 8;
    if (mode == L"malformed") {
        // A sequence post the receiver would count, were it taken.
        CShareMsg counted;
        counted.id = kSeq;
        counted.WriteUint(0);
        std::vector<uint8_t> reserved_set = Frame(2, counted.Serialize());
        reserved_set[1] = 1;
        const std::vector<uint8_t> bad[] = {
            {2, 0, 0},                                                    // shorter than a header
            pontil::MakeFrame(static_cast<pontil::FrameKind>(9), 0, {}),  // unknown kind
            Frame(2, std::vector<uint8_t>(CShareMsg::kMaxMessageBytes + 100, 0x41)),  // oversized
            Frame(2, {0x03, 0x01, 0x00, 0x00, 0x00, 0x09, 0xFF, 0xFF}),  // undecodable message
            Frame(3, {0x01}),                                            // undecodable request
            Frame(4, {0x01, 0x02, 0x03, 0x04}),                          // a reply nobody asked for
            hello,                                                       // a second hello
            reserved_set,  // a post whose reserved header bytes are not zero
        };
        for (int round = 0; round < 20; ++round) {
            for (const auto& f : bad) {
                if (!RawWrite(pipe, f)) return 9;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            HANDLE garbage = RawConnect(target);
            if (garbage == INVALID_HANDLE_VALUE) continue;
            if (RawWrite(garbage, Frame(2, {0x41, 0x41, 0x41, 0x41}))) held.push_back(garbage);
        }
        report(kHostileReady, static_cast<uint32_t>(held.size()));
        report(kHostileReport, CountClosed(held, 20000));
        ::Sleep(INFINITE);
    }
    if (mode == L"flood") {
        report(kHostileReady, 1);
        CShareMsg flood;
        flood.id = kFlood;
        flood.WriteString(std::string(40, 'f'));
        const std::vector<uint8_t> frame = RawFrame(pontil::FrameKind::kPost, 0, flood);
        uint32_t sent = 0;
        while (sent < n && RawWrite(pipe, frame)) ++sent;
        report(kHostileReport, sent);
        ::Sleep(INFINITE);
    }
    if (mode == L"noread") {
        CShareMsg request;
        request.id = kEcho;
        request.WriteString(std::string(4096, 'r'));
        std::atomic<uint32_t> sent{0};
        std::atomic<bool> stopped{false};
        // Written from another thread: the writes block once the receiver
        // reads no more, and the test is told when the replies have filled
        // this end's buffer.
        std::thread writer([&] {
            for (uint32_t i = 0; i < n; ++i) {
                if (!RawWrite(pipe, RawFrame(pontil::FrameKind::kRequest, i + 1, request))) break;
                ++sent;
            }
            stopped = true;
        });
        while (sent < 64 && !stopped) ::Sleep(5);
        report(kHostileReady, sent);
        writer.join();
        report(kHostileReport, sent);
        ::Sleep(INFINITE);
    }
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 1;
    const std::wstring mode = argv[1];
    if (mode == L"echo" && argc >= 4) return EchoPeer(argv[2], argv[3]).Run();
    if (mode == L"forge" && argc >= 4) return Forge(argv[2], argv[3]);
    if (mode == L"squat" && argc >= 4) return Squat(argv[2], argv[3]);
    if (mode == L"hostile" && argc >= 6)
        return Hostile(argv[2], argv[3], argv[4], argv[5], argc >= 7 ? argv[6] : L"");
    if (mode == L"take") {
        CShareAgent agent(argv[2], "channel_peer", nullptr, ::GetCommandLineW());
        return static_cast<int>(agent.init_result());
    }
    return 1;
}
