// The service and the connections: launching and relaunching the service,
// the bench's control endpoint, and the raw anchor pipe to the peer that the
// bench loads into the service.
#include "BenchHost.h"

#include "HostKit.h"
#include "rez/Protocol.h"

namespace bench {

uint32_t Host::ServicePid() {
    std::vector<uint32_t> pids;
    hostkit::WaitForCondition([&] { return (pids = hostkit::ServicePids()).size() == 1; }, kWaitMs);
    if (pids.size() != 1) Fail("expected one service process, found %u", unsigned(pids.size()));
    return pids[0];
}

// A fresh service with these switches. The first is launched by
// QVAP_Initialize; later ones replace a killed service through the
// supervisor, which also forgets that the old one was ready.
void Host::Connect(const std::string& args, bool wait_ready) {
    hostkit::SetServiceArgs(args.c_str());
    if (!connected_) {
        if (!hostkit::KillAllServices()) Fail("a service process did not end");
        if (!api.Initialize("bench", service_path_utf8_.c_str(), OnRestart, true))
            Fail("QVAP_Initialize failed");
        connected_ = true;
    } else {
        const int before = RestartCount();
        if (!hostkit::KillProcess(ServicePid())) Fail("cannot kill the service");
        if (!hostkit::WaitForCondition([&] { return RestartCount() > before; }, kWaitMs))
            Fail("the service was not relaunched");
    }
    WaitServiceUp();
    if (wait_ready) Probe("connect");
}

// The new service's endpoint is there; by then the adapter has also taken
// the old one as gone (it forgets readiness before it launches).
void Host::WaitServiceUp() {
    ServicePid();
    if (!hostkit::WaitForCondition(
            [&] { return control_->FindAgent(rez::kServiceEndpoint) != nullptr; }, kWaitMs))
        Fail("the service's endpoint did not appear");
}

// A start of a missing file, with all three callbacks: its failure, reported
// through the codes callback, proves that the service is ready and that the
// adapter knows these callbacks.
void Host::Probe(const char* what) {
    const uintptr_t user = next_user_++;
    const std::string url = hostkit::Utf8(temp_) + "\\missing-source.bin";
    const std::string dest =
        hostkit::Utf8(temp_) + "\\probe" + std::to_string(++probe_seq_) + ".bin";
    if (!api.StartDownloadFile(url.c_str(), "", "", 0, dest.c_str(), "", 0, "",
                               static_cast<int>(user), reinterpret_cast<void*>(&OnCounts),
                               reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText),
                               0, ""))
        Fail("the %s probe was neither sent nor queued", what);
    if (!WaitFor([&] {
            const std::vector<int> states = States(user);
            return !states.empty() && states.back() == 3;
        }))
        Fail("the %s probe was never answered", what);
}

// The bench's own endpoint, for the service's control messages.
void Host::ControlUp() {
    control_ = std::make_unique<CShareAgent>(L"rezbench_control", "rez_bench", &control_listener_,
                                             ::GetCommandLineW());
    if (control_->init_result() != CShareAgent::InitResult::kOpen)
        Fail("the control endpoint failed (%d)", static_cast<int>(control_->init_result()));
}

void Host::SendControl(uint32_t id, const std::string* path) {
    CShareMsg m;
    m.id = id;
    if (path) m.WriteString(*path);
    AgentHandle service = nullptr;
    hostkit::WaitForCondition(
        [&] { return (service = control_->FindAgent(rez::kServiceEndpoint)) != nullptr; }, kWaitMs);
    if (!service) Fail("control message 0x%x not sent (no service endpoint)", unsigned(id));
    const CShareAgent::PostResult posted = control_->PutMsg(service, m);
    if (posted != CShareAgent::PostResult::kPosted)
        Fail("control message 0x%x not sent (%s)", unsigned(id), PostResultName(posted));
}

// Loads rez_bench_peer.dll into the service: a remote thread runs LoadLibraryW
// (kernel32 lies at the same address in every process of the prefix).
void Host::InjectPeer() {
    const uint32_t pid = ServicePid();
    const rezwin::UniqueHandle process(::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION |
                                                         PROCESS_VM_WRITE | PROCESS_VM_READ |
                                                         PROCESS_QUERY_INFORMATION,
                                                     FALSE, pid));
    if (!process) Fail("cannot open the service process");
    const std::wstring peer = bench_dir_ + L"\\rez_bench_peer.dll";
    const SIZE_T bytes = (peer.size() + 1) * sizeof(wchar_t);
    void* remote =
        ::VirtualAllocEx(process.get(), nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote || !::WriteProcessMemory(process.get(), remote, peer.c_str(), bytes, nullptr))
        Fail("cannot write the peer's path");
    auto load = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    {
        const rezwin::UniqueHandle thread(
            ::CreateRemoteThread(process.get(), nullptr, 0, load, remote, 0, nullptr));
        if (!thread) Fail("CreateRemoteThread failed (%lu)", ::GetLastError());
        DWORD loaded = 0;
        if (::WaitForSingleObject(thread.get(), kWaitMs) != WAIT_OBJECT_0 ||
            !::GetExitCodeThread(thread.get(), &loaded) || !loaded)
            Fail("the service did not load the peer DLL");
    }
    ::VirtualFreeEx(process.get(), remote, 0, MEM_RELEASE);
    hostkit::WaitForCondition(
        [&] {
            raw_.reset(::CreateFileW(bench::kRawPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
            return static_cast<bool>(raw_);
        },
        kWaitMs);
    if (!raw_) Fail("cannot open the peer's anchor pipe");
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(raw_.get(), &mode, nullptr, nullptr))
        Fail("cannot set the anchor pipe's mode");
}

void Host::QuitPeer() {
    CShareMsg m;
    m.id = 0;
    RawWrite(bench::Frame(bench::kCmdQuit, m));
    raw_.reset();
}

// The host's end of the anchor: overlapped, and only a pending operation is
// waited for (as a plain pipe client would); each wait is bounded. The bytes
// moved.
DWORD Host::RawTransfer(bool write, void* data, DWORD size) {
    const char* what = write ? "write" : "read";
    OVERLAPPED ov{};
    ov.hEvent = raw_event_.get();
    const BOOL done = write ? ::WriteFile(raw_.get(), data, size, nullptr, &ov)
                            : ::ReadFile(raw_.get(), data, size, nullptr, &ov);
    if (!done) {
        if (::GetLastError() != ERROR_IO_PENDING)
            Fail("anchor %s failed (%lu)", what, ::GetLastError());
        if (::WaitForSingleObject(raw_event_.get(), kWaitMs) != WAIT_OBJECT_0)
            Fail("anchor %s timed out", what);
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(raw_.get(), &ov, &n, FALSE)) Fail("anchor %s incomplete", what);
    return n;
}

void Host::RawWrite(const std::vector<uint8_t>& frame) {
    const DWORD size = static_cast<DWORD>(frame.size());
    if (RawTransfer(true, const_cast<uint8_t*>(frame.data()), size) != size)
        Fail("anchor write incomplete");
}

// The message read, valid until the next read.
const std::vector<uint8_t>& Host::RawRead(size_t max) {
    std::vector<uint8_t>& buf = raw_buf_;
    buf.resize(max);
    const DWORD n = RawTransfer(false, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < bench::kFrameHeader) Fail("anchor read incomplete");
    buf.resize(n);
    return buf;
}

// Tells the driver outside Wine to sample the processes now (PREFIX.<tag>)

// Has the peer trace every message it reads and writes to path, as the
// service traces its own.
void Host::PeerTrace(const std::wstring& path) {
    CShareMsg t;
    t.id = 0;
    t.WriteString(hostkit::Utf8(path));
    RawWrite(bench::Frame(bench::kCmdTrace, t));
    RawRead();
}

int64_t Host::RawFlush() {
    CShareMsg flush;
    flush.id = MSG_GET_COMPLETED_SIZE;
    flush.WriteString("");
    RawWrite(bench::Frame(bench::kCmdFlush, flush));
    const std::vector<uint8_t>& back = RawRead();
    CShareMsg reply;
    int64_t counted = -1;
    if (!reply.Parse(back.data() + bench::kFrameHeader, back.size() - bench::kFrameHeader) ||
        !reply.ReadInt64(counted))
        Fail("the peer's count is malformed");
    return counted;
}

}  // namespace bench
