// rez_bench_peer.dll: the anchor's far end, loaded by the bench into the
// running REZidodora.exe so that the raw pipe joins the same two processes as
// the channel. On load it starts one thread that opens the bench's pipe and
// serves it with blocking reads and writes; on the quit command it closes the
// pipe and unloads the DLL from its own thread.
//
// It does per message what the service does per message: parse the frame's
// message and, while tracing, write the same trace line.
#include <windows.h>

#include <string>

#include "BenchWire.h"
#include "Trace.h"
#include "oskel/Oskel.h"
#include "rez/Protocol.h"
#include "rezwin/Handle.h"

namespace {

HMODULE g_module = nullptr;

// Overlapped, as the channel's own reads and writes are (a blocking read
// costs more under Wine); only a pending operation is waited for.
// Made by the peer thread and closed before it ends.
rezwin::UniqueHandle g_event;

DWORD Transfer(HANDLE pipe, bool write, void* data, DWORD size) {
    OVERLAPPED ov{};
    ov.hEvent = g_event.get();
    const BOOL done = write ? ::WriteFile(pipe, data, size, nullptr, &ov)
                            : ::ReadFile(pipe, data, size, nullptr, &ov);
    if (!done && ::GetLastError() != ERROR_IO_PENDING) return 0;
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe, &ov, &n, TRUE)) return 0;
    return n;
}

bool WriteAll(HANDLE pipe, const std::vector<uint8_t>& frame) {
    const DWORD size = static_cast<DWORD>(frame.size());
    return Transfer(pipe, true, const_cast<uint8_t*>(frame.data()), size) == size;
}

void Serve(HANDLE pipe) {
    rezsvc::TraceWriter trace;
    bool tracing = false;
    int64_t posts = 0;
    std::vector<uint8_t> buf(bench::kReadBytes);
    for (;;) {
        const DWORD got = Transfer(pipe, false, buf.data(), static_cast<DWORD>(buf.size()));
        if (got < bench::kFrameHeader) return;
        CShareMsg msg;
        if (!msg.Parse(buf.data() + bench::kFrameHeader, got - bench::kFrameHeader)) return;
        if (tracing) trace.Write("in", msg);
        switch (buf[0]) {
            case bench::kCmdTrace: {
                std::string path;
                msg.ReadStrAssign(path);
                tracing = !path.empty() && trace.Open(path);
                CShareMsg ack;
                ack.id = msg.id;
                ack.WriteInt(tracing ? 1 : 0);
                if (!WriteAll(pipe, bench::Frame(bench::kCmdTrace, ack))) return;
                break;
            }
            case bench::kCmdPost: ++posts; break;
            case bench::kCmdFlush:
            case bench::kCmdEcho: {
                CShareMsg reply;
                reply.id = MSG_GET_COMPLETED_SIZE;
                reply.WriteInt64(buf[0] == bench::kCmdFlush ? posts : 0);
                if (buf[0] == bench::kCmdFlush) posts = 0;
                if (tracing) trace.Write("out", reply);
                if (!WriteAll(pipe, bench::Frame(buf[0], reply))) return;
                break;
            }
            case bench::kCmdNotify: {
                uint32_t count = 0;
                uint64_t callback = 0, user = 0;
                msg.ReadUint(count);
                msg.ReadUint64(callback);
                msg.ReadUint64(user);
                for (uint32_t i = 0; i < count; ++i) {
                    CShareMsg n;
                    n.id = MSG_NOTIFY_COUNTS;
                    n.WriteUint64(callback);
                    n.WriteUint64(user);
                    n.WriteUint64(i);
                    n.WriteUint64(count);
                    n.WriteUint(0);
                    if (tracing) trace.Write("out", n);
                    if (!WriteAll(pipe, bench::Frame(bench::kCmdNotify, n))) return;
                }
                break;
            }
            case bench::kCmdBigText: {
                uint32_t count = 0, bytes = 0;
                uint64_t callback = 0, user = 0;
                msg.ReadUint(count);
                msg.ReadUint64(callback);
                msg.ReadUint64(user);
                msg.ReadUint(bytes);
                // Built once, as the service's script is parsed before it plays:
                // per message, both sides only send.
                CShareMsg n;
                n.id = MSG_NOTIFY_TEXT;
                n.WriteUint64(callback);
                n.WriteUint64(user);
                n.WriteString(std::string(bytes, 'x'));
                const std::vector<uint8_t> frame = bench::Frame(bench::kCmdBigText, n);
                for (uint32_t i = 0; i < count; ++i) {
                    if (tracing) trace.Write("out", n);
                    if (!WriteAll(pipe, frame)) return;
                }
                break;
            }
            case bench::kCmdQuit: return;
            default: return;
        }
    }
}

// The peer is the pipe's server, as the service is of its own inbound pipe;
// the bench host connects as the client, as the adapter does.
void ServeOnePipe() {
    g_event = rezwin::MakeEvent(true);
    const rezwin::UniqueFileHandle pipe(::CreateNamedPipeW(
        bench::kRawPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    if (g_event && pipe) {
        OVERLAPPED ov{};
        ov.hEvent = g_event.get();
        DWORD n = 0;
        const bool connected = ::ConnectNamedPipe(pipe.get(), &ov) ||
                               ::GetLastError() == ERROR_PIPE_CONNECTED ||
                               (::GetLastError() == ERROR_IO_PENDING &&
                                ::WaitForSingleObject(g_event.get(), 20000) == WAIT_OBJECT_0 &&
                                ::GetOverlappedResult(pipe.get(), &ov, &n, FALSE));
        if (!connected) {
            ::CancelIoEx(pipe.get(), &ov);
            ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
        } else {
            Serve(pipe.get());
        }
    }
}

DWORD WINAPI PeerThread(void*) {
    // The owners close here, in the order pipe then event:
    // FreeLibraryAndExitThread does not return, so no destructor of this
    // frame would run.
    ServeOnePipe();
    g_event.reset();
    // Drops the reference that the bench's LoadLibraryW took: the DLL leaves
    // the service once this thread is gone.
    ::FreeLibraryAndExitThread(g_module, 0);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = module;
        ::DisableThreadLibraryCalls(module);
        const rezwin::UniqueHandle t(::CreateThread(nullptr, 0, PeerThread, nullptr, 0, nullptr));
        if (!t) return FALSE;
    }
    return TRUE;
}
