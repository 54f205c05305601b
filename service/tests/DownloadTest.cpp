// A local copy: its chunks, and how a speed limit bounds them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Download.h"
#include "ServiceProtocol.h"

using namespace rezsvc;

namespace {

// Records the progress reports; cancels the copy at the first one.
class FirstChunkSink : public DownloadSink {
public:
    explicit FirstChunkSink(DownloadControl& control) : control_(control) {}
    void OnStarted(bool, uint64_t) override {}
    void OnProgress(uint64_t done, uint64_t, uint32_t) override {
        reports.push_back(done);
        control_.cancel = true;
    }
    void OnFinished(int32_t finished_state, int32_t, uint64_t, uint64_t) override { state = finished_state; }
    std::vector<uint64_t> reports;
    int32_t state = -1;

private:
    DownloadControl& control_;
};

std::string TempPath(const char* leaf) {
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    std::string path;
    for (const wchar_t* p = dir; *p; ++p) path += static_cast<char>(*p);
    return path + leaf + std::to_string(::GetCurrentProcessId());
}

// The first progress report comes after the first chunk: it shows the
// chunk's size.
TEST(Download, AChunkIsAtMostATenthOfASecondsWorthUnderASpeedLimit) {
    constexpr uint64_t kFileBytes = 3 * 1024 * 1024;
    const std::string source = TempPath("rez_dl_source"), dest = TempPath("rez_dl_dest");
    {
        HANDLE f = ::CreateFileA(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        const std::vector<char> block(kFileBytes, 'x');
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
        ::CloseHandle(f);
    }
    const struct {
        int32_t limit_kib;
        uint64_t first_chunk;
    } cases[] = {
        {0, 1024 * 1024},        // no limit: the default chunk
        {640, 64 * 1024},        // a tenth of 640 KiB/s
        {1, 4096},               // never less than 4 KiB
        {100000, 1024 * 1024},   // a tenth above the chunk: the chunk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit_kib) + " KiB/s");
        DownloadRequest request;
        request.url = source;
        request.full_name = dest;
        DownloadControl control;
        control.limit_kib_per_s = c.limit_kib;
        FirstChunkSink sink(control);
        RunDownload(request, control, sink);
        ASSERT_FALSE(sink.reports.empty());
        EXPECT_EQ(sink.reports.front(), c.first_chunk);
        EXPECT_EQ(sink.state, kStateCancelled);
    }
    ::DeleteFileA(dest.c_str());
    ::DeleteFileA(source.c_str());
}

}  // namespace
