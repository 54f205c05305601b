#include "Download.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "ServiceProtocol.h"
#include "oskel/Oskel.h"
#include "rez/Mutex.h"
#include "rezwin/Handle.h"

namespace rezsvc {

namespace {

// The smallest chunk a speed limit makes the copy read.
constexpr uint64_t kMinLimitedChunk = 4096;

// prefix must be given in lower case: only the letters of s are folded, so a capital in prefix
// would never match.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size()) return false;
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

struct InternetCloser {
    void operator()(HINTERNET h) const {
        if (h) WinHttpCloseHandle(h);
    }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// A source of bytes: a file or an HTTP response body.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t Total() const = 0;  // 0 when unknown
    // Bytes read into buf; 0 at the end; -1 on failure with error set.
    virtual long Read(char* buf, uint32_t size, int32_t& error) = 0;
};

class FileSource : public Source {
public:
    explicit FileSource(rezwin::UniqueFileHandle file) : file_(std::move(file)) {
        LARGE_INTEGER size;
        // A failed size query leaves total_ at 0, which is reported as an unknown size; the copy
        // still runs to the end of the file.
        if (GetFileSizeEx(file_.get(), &size)) total_ = static_cast<uint64_t>(size.QuadPart);
    }
    uint64_t Total() const override { return total_; }
    long Read(char* buf, uint32_t size, int32_t& error) override {
        DWORD got = 0;
        if (!ReadFile(file_.get(), buf, size, &got, nullptr)) {
            error = static_cast<int32_t>(GetLastError());
            return -1;
        }
        // At the end of the file ReadFile succeeds with 0 bytes, which is just the end mark Read
        // promises. long has 32 bits on Windows, so a chunk must stay below 2 GiB or the count
        // would turn negative.
        return static_cast<long>(got);
    }
private:
    rezwin::UniqueFileHandle file_;
    uint64_t total_ = 0;
};

class HttpSource : public Source {
public:
    // Members are destroyed in reverse order, so the request is closed before its connection and
    // the connection before the session.
    UniqueInternet session, connection, request;
    uint64_t total = 0;
    uint64_t Total() const override { return total; }
    long Read(char* buf, uint32_t size, int32_t& error) override {
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), buf, size, &got)) {
            error = static_cast<int32_t>(GetLastError());
            return -1;
        }
        return static_cast<long>(got);
    }
};

bool IsLoopbackHost(const std::wstring& host) {
    return host == L"127.0.0.1" || host == L"localhost" || host == L"[::1]" || host == L"::1";
}

std::unique_ptr<Source> OpenHttp(const std::string& url, int32_t& error) {
    const std::wstring wurl = CodeConversion::utf82t(url);
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256] = {}, path[2048] = {};
    parts.lpszHostName = host;
    // One less than the array, which leaves room for the terminating zero. A longer host or path
    // makes WinHttpCrackUrl fail and ends as kErrUnsupportedUrl.
    parts.dwHostNameLength = 255;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2047;
    if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTP) {
        error = kErrUnsupportedUrl;
        return nullptr;
    }
    // The reference service reaches only this machine: it is a development
    // tool, not a client for arbitrary servers.
    if (!IsLoopbackHost(host)) {
        error = kErrUnsupportedUrl;
        return nullptr;
    }
    auto src = std::make_unique<HttpSource>();
    src->session.reset(WinHttpOpen(L"REZidodora/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    // Each step runs only if the one before it gave a handle. A failure anywhere therefore leaves
    // request null, and the single check below still finds the failing call's error code.
    if (src->session)
        src->connection.reset(WinHttpConnect(src->session.get(), host, parts.nPort, 0));
    if (src->connection)
        src->request.reset(WinHttpOpenRequest(src->connection.get(), L"GET", path[0] ? path : L"/",
                                              nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!src->request ||
        !WinHttpSendRequest(src->request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(src->request.get(), nullptr)) {
        error = static_cast<int32_t>(GetLastError());
        return nullptr;
    }
    DWORD status = 0, len = sizeof status;
    WinHttpQueryHeaders(src->request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX);
    // status stays 0 when the query fails, so that case is refused here too, like any other code
    // than 200.
    if (status != 200) {
        error = kErrHttpStatus;
        return nullptr;
    }
    wchar_t length_text[32] = {};
    len = sizeof length_text;
    // The length is fetched as text because WINHTTP_QUERY_FLAG_NUMBER yields only 32 bits, too few
    // for 4 GiB and more. A response without the header keeps total at 0.
    if (WinHttpQueryHeaders(src->request.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                            WINHTTP_HEADER_NAME_BY_INDEX, length_text, &len,
                            WINHTTP_NO_HEADER_INDEX))
        src->total = _wcstoui64(length_text, nullptr, 10);
    return src;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The destinations that downloads of this process have open. A download
// whose destination another one writes waits until that one has let go of
// the file (it was cancelled by the start that made this one), so that the
// new copy neither fails on the sharing nor leaves a truncated file.
class DestinationClaim {
public:
    // Waits until no other download holds path, or until ctl is cancelled
    // (held() is then false).
    DestinationClaim(const std::wstring& path, const DownloadControl& ctl) : key_(KeyOf(path)) {
        rez::MutexLock lock(mutex_);
        while (claimed_.count(key_)) {
            if (ctl.cancel) return;
            // Also looks at the cancel.
            lock.WaitUntil(released_,
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        }
        claimed_.insert(key_);
        held_ = true;
    }
    ~DestinationClaim() { Release(); }
    DestinationClaim(const DestinationClaim&) = delete;
    DestinationClaim& operator=(const DestinationClaim&) = delete;
    bool held() const { return held_; }
    void Release() {
        if (!held_) return;
        {
            rez::MutexLock lock(mutex_);
            claimed_.erase(key_);
            held_ = false;
        }
        released_.notify_all();
    }

private:
    // One spelling per file: the full path, upper-cased as the file system compares.
    static std::wstring KeyOf(const std::wstring& path) {
        std::wstring full(path);
        const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        if (n) {
            std::vector<wchar_t> buf(n);
            const DWORD got = GetFullPathNameW(path.c_str(), n, buf.data(), nullptr);
            if (got && got < n) full.assign(buf.data(), got);
        }
        if (!full.empty()) CharUpperBuffW(&full[0], static_cast<DWORD>(full.size()));
        return full;
    }
    static inline rez::Mutex mutex_;
    static inline std::condition_variable released_;
    static inline std::set<std::wstring> claimed_ GUARDED_BY(mutex_);

    std::wstring key_;
    bool held_ = false;
};

}  // namespace

std::string LocalPathOf(const std::string& url) {
    // A plain path keeps its percent signs, which are legal in file names.
    if (!StartsWithNoCase(url, "file://")) return url;
    std::string rest = url.substr(7);
    if (StartsWithNoCase(rest, "localhost/")) rest = rest.substr(9);
    // file:///C:/dir/f -> C:/dir/f
    if (rest.size() >= 3 && rest[0] == '/' && rest[2] == ':') rest = rest.substr(1);
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        // Both digits must be present and valid: %20 becomes a space (2 * 16 + 0 = 32), while %zz
        // or a trailing % stays as written. Decoded text is not decoded again, so %2541 gives %41.
        if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
            HexValue(rest[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2])));
            i += 2;
        } else {
            out.push_back(rest[i]);
        }
    }
    return out;
}

// Every return has called OnStarted once and, as the last call to the sink, OnFinished once.
void RunDownload(const DownloadRequest& req, DownloadControl& ctl, DownloadSink& sink) {
    int32_t error = 0;
    const bool remote = StartsWithNoCase(req.url, "http://");
    std::unique_ptr<Source> source;
    if (remote) {
        source = OpenHttp(req.url, error);
    } else if (StartsWithNoCase(req.url, "https://") || StartsWithNoCase(req.url, "ftp://")) {
        // Refused by name, since anything that falls through to the next branch is opened as a
        // local path.
        error = kErrUnsupportedUrl;
    } else {
        const std::wstring path = CodeConversion::utf82t(LocalPathOf(req.url));
        // Sharing for writing allows a source that another program still has open for writing.
        rezwin::UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) error = static_cast<int32_t>(GetLastError());
        else source = std::make_unique<FileSource>(std::move(file));
    }
    const uint64_t total = source ? source->Total() : 0;
    sink.OnStarted(remote, total);
    if (!source) {
        sink.OnFinished(kStateFailed, error, 0, 0);
        return;
    }

    const std::wstring dest_path = CodeConversion::utf82t(req.full_name);
    // Taken before the file is opened, because CREATE_ALWAYS empties an existing file at once.
    // Declared before dest, so that leaving the scope closes the file before the claim ends.
    DestinationClaim claim(dest_path, ctl);
    if (!claim.held()) {  // cancelled while another download still held the file
        sink.OnFinished(kStateCancelled, 0, 0, total);
        return;
    }
    rezwin::UniqueFileHandle dest(CreateFileW(dest_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
    if (!dest) {
        sink.OnFinished(kStateFailed, static_cast<int32_t>(GetLastError()), 0, total);
        return;
    }

    // chunk_bytes must be at least 1: a read of 0 bytes returns 0, which the loop takes for the
    // end of the source.
    std::vector<char> buf(req.chunk_bytes);
    const ULONGLONG start = GetTickCount64();
    ULONGLONG last_report = 0;
    uint64_t done = 0;
    int32_t state = kStateCompleted;
    auto speed = [&]() -> uint32_t {
        const ULONGLONG ms = GetTickCount64() - start;
        // The average since the start, not the current rate: 3145728 bytes in 1500 ms give 2097152
        // per second. Before the clock has moved, done itself stands in, which avoids dividing by
        // zero.
        const uint64_t bps = ms ? done * 1000 / ms : done;
        return bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bps);
    };
    for (;;) {
        if (ctl.cancel) {
            state = kStateCancelled;
            break;
        }
        // Under a speed limit a chunk is at most a tenth of a second's worth,
        // so the rate is kept smoothly rather than in bursts.
        const int32_t limit_kib = ctl.limit_kib_per_s;
        // At 100 KiB/s a chunk is 102400 / 10 = 10240 bytes; at 10 KiB/s the tenth would be 1024
        // and is raised to 4096. A smaller chunk_bytes still wins.
        uint32_t want = req.chunk_bytes;
        if (limit_kib > 0) {
            const uint64_t tenth =
                std::max<uint64_t>(kMinLimitedChunk, uint64_t(limit_kib) * 1024 / 10);
            want = static_cast<uint32_t>(std::min<uint64_t>(want, tenth));
        }
        const long got = source->Read(buf.data(), want, error);
        if (got < 0) {
            state = kStateFailed;
            break;
        }
        if (got == 0) break;
        DWORD written = 0;
        if (!WriteFile(dest.get(), buf.data(), static_cast<DWORD>(got), &written, nullptr) ||
            written != static_cast<DWORD>(got)) {
            error = static_cast<int32_t>(GetLastError());
            state = kStateFailed;
            break;
        }
        done += static_cast<uint64_t>(got);
        ctl.done = static_cast<int64_t>(done);
        // Progress at most ten times a second, so a fast copy does not flood the host.
        const ULONGLONG now = GetTickCount64();
        // last_report starts at 0 while the tick count runs from system start, so the first chunk
        // is normally reported at once.
        if (now - last_report >= 100) {
            last_report = now;
            sink.OnProgress(done, total, speed());
        }
        if (req.chunk_delay_ms) Sleep(req.chunk_delay_ms);
        // Throttle to the speed limit by keeping the average rate at or under it.
        for (;;) {
            // Read anew in each round, and no sleep exceeds 50 ms, so a raised limit or a cancel
            // soon ends even a long wait.
            const int32_t limit = ctl.limit_kib_per_s;
            if (limit <= 0 || ctl.cancel) break;
            // The time at which done bytes are due: 1 MiB at 512 KiB/s is 1048576 * 1000 / 524288
            // = 2000 ms after start. Bytes copied before a limit was set count as well, so a late
            // limit can first cause a pause.
            const ULONGLONG due = start + done * 1000 / (static_cast<uint64_t>(limit) * 1024);
            const ULONGLONG t = GetTickCount64();
            if (t >= due) break;
            Sleep(static_cast<DWORD>(due - t > 50 ? 50 : due - t));
        }
    }
    // Must come before DeleteFileW: the handle was opened without FILE_SHARE_DELETE, so deleting
    // while it is open would fail.
    dest.reset();
    if (state == kStateCompleted) {
        // Sent regardless of the 100 ms spacing, so the sink sees the final count; an unknown
        // total is replaced by the bytes copied.
        sink.OnProgress(done, total ? total : done, speed());
    } else if (state == kStateFailed || (state == kStateCancelled && ctl.delete_partial)) {
        DeleteFileW(dest_path.c_str());
    }
    claim.Release();  // the file is let go of (and deleted where it had to be)
    sink.OnFinished(state, state == kStateFailed ? error : 0, done, total ? total : done);
}

}  // namespace rezsvc
