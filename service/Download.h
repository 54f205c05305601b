// One download of the reference service: copies the source named by a url
// (a local path, a file:// URL, or an http:// URL on the loopback) to a
// destination file in chunks, and reports through a sink.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace rezsvc {

// What a download reports. Called on the download's own thread.
class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    virtual void OnStarted(bool remote_source, uint64_t total) = 0;
    virtual void OnProgress(uint64_t done, uint64_t total, uint32_t bytes_per_second) = 0;
    // state: kStateCompleted, kStateFailed or kStateCancelled; error: 0, a
    // system error code, or one of the kErr codes.
    virtual void OnFinished(int32_t state, int32_t error, uint64_t done, uint64_t total) = 0;
};

struct DownloadRequest {
    std::string url;        // UTF-8
    std::string full_name;  // UTF-8 destination path
    uint32_t chunk_bytes = 1024 * 1024;
    uint32_t chunk_delay_ms = 0;
};

// Shared between the copying thread and the message handler.
struct DownloadControl {
    std::atomic<bool> cancel{false};
    std::atomic<bool> delete_partial{false};
    std::atomic<int32_t> limit_kib_per_s{0};  // 0 or less: no limit
    std::atomic<int64_t> done{0};
};

// Runs one download to its end on the calling thread.
void RunDownload(const DownloadRequest& request, DownloadControl& control, DownloadSink& sink);

// Turns a file:// URL into a local path (percent escapes decoded); other
// texts are returned unchanged. Exposed for tests.
std::string LocalPathOf(const std::string& url);

}  // namespace rezsvc
