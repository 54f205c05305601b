// A local copy: its chunks, and how a speed limit bounds them.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
    void OnFinished(int32_t finished_state, int32_t, uint64_t, uint64_t) override {
        state = finished_state;
    }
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
        HANDLE f =
            ::CreateFileA(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        const std::vector<char> block(kFileBytes, 'x');
        DWORD written = 0;
        ASSERT_TRUE(
            ::WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
        ::CloseHandle(f);
    }
    const struct {
        int32_t limit_kib;
        uint64_t first_chunk;
    } cases[] = {
        {0, 1024 * 1024},       // no limit: the default chunk
        {640, 64 * 1024},       // a tenth of 640 KiB/s
        {1, 4096},              // never less than 4 KiB
        {100000, 1024 * 1024},  // a tenth above the chunk: the chunk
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

// A second download to the destination that a running one writes waits
// until the first (cancelled by the start that made the second, as the
// service does) has let go of the file, then copies the whole source.
class Events {
public:
    void Set(const std::string& what) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(what);
        }
        cv_.notify_all();
    }
    bool Wait(const std::string& what, int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const std::string& s : seen_) {
                if (s == what) return true;
            }
            return false;
        });
    }
private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

class RecordingSink : public DownloadSink {
public:
    RecordingSink(Events& events, const char* name,
                  std::function<void()> on_first_progress = nullptr)
        : events_(events), name_(name), on_first_progress_(std::move(on_first_progress)) {}
    void OnStarted(bool, uint64_t) override { events_.Set(name_ + " started"); }
    void OnProgress(uint64_t, uint64_t, uint32_t) override {
        if (on_first_progress_) {
            auto f = std::move(on_first_progress_);
            on_first_progress_ = nullptr;
            f();
        }
    }
    void OnFinished(int32_t finished_state, int32_t finished_error, uint64_t finished_done,
                    uint64_t) override {
        state = finished_state;
        error = finished_error;
        done = finished_done;
        events_.Set(name_ + " finished");
    }
    int32_t state = -1, error = -1;
    uint64_t done = 0;
private:
    Events& events_;
    std::string name_;
    std::function<void()> on_first_progress_;
};

TEST(Download, ASecondStartToTheSameDestinationWaitsForTheFirstToLetGo) {
    constexpr uint64_t kFileBytes = 512 * 1024;
    const std::string source = TempPath("rez_dl_src2"), dest = TempPath("rez_dl_dest2");
    {
        HANDLE f =
            ::CreateFileA(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        const std::vector<char> block(kFileBytes, 'y');
        DWORD written = 0;
        ASSERT_TRUE(
            ::WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
        ::CloseHandle(f);
    }
    Events events;
    DownloadControl first_control, second_control;
    RecordingSink second(events, "second");
    std::thread second_thread;
    bool second_started = false;
    RecordingSink first(events, "first", [&] {
        // The first holds its destination open: the second starts now.
        second_thread = std::thread([&] {
            DownloadRequest r{source, dest, 64 * 1024, 0};
            RunDownload(r, second_control, second);
        });
        second_started = events.Wait("second started", 10000);
        // Were it not held back, the second would open (and fail on) the file
        // here; held back, it cannot finish, and this wait ends at its bound.
        events.Wait("second finished", 1000);
        first_control.cancel = true;  // as the service cancels the replaced job
    });
    DownloadRequest r{source, dest, 64 * 1024, 0};
    RunDownload(r, first_control, first);
    ASSERT_TRUE(second_thread.joinable());
    second_thread.join();
    EXPECT_TRUE(second_started);
    EXPECT_EQ(first.state, kStateCancelled);
    EXPECT_EQ(second.state, kStateCompleted);
    EXPECT_EQ(second.error, 0);
    EXPECT_EQ(second.done, kFileBytes);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(::GetFileAttributesExA(dest.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, kFileBytes);
    ::DeleteFileA(dest.c_str());
    ::DeleteFileA(source.c_str());
}

}  // namespace
