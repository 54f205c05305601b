// A download over http:// on the loopback: the service fetches with WinHTTP
// from a small server in this host, reports the remote source in the JSON
// notification, and reports a server's error status as a failure.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <thread>

#include "E2eSupport.h"
#include "Loopback.h"
#include "REZidodoraAdapter.h"

using namespace e2e;

namespace {

// Three downloads run one after another through one adapter, told apart by the user values 1, 2
// and 3. The callbacks turn notifications into strings such as "codes 1 2 0" (user, state, error)
// and add them to this recorder, and the test waits for exact strings. Byte counts are ignored.
Recorder g_calls;

void __stdcall OnCounts(uintptr_t, uint64_t, uint64_t, uint32_t) {}
void __stdcall OnCodes(uintptr_t user, uint64_t, uint64_t, int32_t state, int32_t error) {
    g_calls.Add("codes " + std::to_string(user) + " " + std::to_string(state) + " " +
                std::to_string(error));
}
void __stdcall OnText(uintptr_t user, const char* text, int32_t kind) {
    g_calls.Add("text " + std::to_string(user) + " " + text + " " + std::to_string(kind));
}
void __stdcall OnRestart(int) {}

// Serves requests on 127.0.0.1 until stopped: /file.bin gets the body, any
// other path a 404.
class LoopbackServer {
public:
    // Serve runs on the listener's own thread, so connections are answered one at a time.
    explicit LoopbackServer(std::string body)
        : body_(std::move(body)), listener_(4, [this](SOCKET c) { Serve(c); }) {}
    int port() const { return listener_.port(); }

private:
    void Serve(SOCKET c) {
        std::string request;
        char buf[1024];
        int n;
        // A request can arrive in pieces, so reading goes on until the blank line that ends the
        // headers, or until recv reports a close or an error.
        while (request.find("\r\n\r\n") == std::string::npos &&
               (n = recv(c, buf, sizeof buf, 0)) > 0)
            request.append(buf, static_cast<size_t>(n));
        // The space after the path makes the match exact: "/file.bin2" gets the 404.
        const bool found = request.rfind("GET /file.bin ", 0) == 0;
        const std::string body = found ? body_ : "no such file";
        const std::string reply =
            std::string(found ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        send(c, reply.data(), static_cast<int>(reply.size()), 0);
        shutdown(c, SD_SEND);
        closesocket(c);
    }
    const std::string body_;
    // Declared after body_ so that it is destroyed first: its destructor joins the thread that
    // reads body_.
    LoopbackListener listener_;
};

bool Start(const std::string& url, const std::string& dest, int user) {
    return QVAP_StartDownloadFile(
        url.c_str(), "", "", 0, dest.c_str(), "", 0, "", user, reinterpret_cast<void*>(&OnCounts),
        reinterpret_cast<void*>(&OnCodes), reinterpret_cast<void*>(&OnText), 0, "");
}

TEST(Http, DownloadsFromTheLoopbackAndReportsAServerError) {
    std::string body(150000, '\0');
    // The values wrap at 256: index 36 gives 255 and index 37 gives 6.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
    LoopbackServer server(body);
    const std::string dir = hostkit::MakeTempDir("rez_e2e_http");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    hostkit::SetServiceArgs(nullptr);
    ASSERT_TRUE(QVAP_Initialize("h", hostkit::ServicePathUtf8().c_str(), OnRestart, true));

    const std::string dest = dir + "\\fetched.bin";
    ASSERT_TRUE(Start(base + "/file.bin", dest, 1));
    // This text comes after the completion codes, so the counts below need no wait of their own.
    ASSERT_TRUE(g_calls.WaitForEvent("text 1 " + dest + " 2"));
    EXPECT_EQ(g_calls.Count("text 1 {\"dl_use_third_cdn\":1} 1"), 1u);
    EXPECT_EQ(g_calls.Count("codes 1 2 0"), 1u);
    std::string copy;
    ASSERT_TRUE(hostkit::ReadFileBytes(dest, copy));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 150,000 bytes.
    EXPECT_TRUE(copy == body);

    ASSERT_TRUE(Start(base + "/missing.bin", dir + "\\missing.bin", 2));
    EXPECT_TRUE(g_calls.WaitForEvent("codes 2 3 -2"));  // failed: the server's status was not 200
    EXPECT_EQ(GetFileAttributesW(hostkit::Wide(dir + "\\missing.bin").c_str()),
              INVALID_FILE_ATTRIBUTES);

    // Only this machine is reached.
    ASSERT_TRUE(Start("http://192.0.2.1/file.bin", dir + "\\far.bin", 3));
    // Error -1 here, unlike the -2 of a bad status.
    EXPECT_TRUE(g_calls.WaitForEvent("codes 3 3 -1"));
}

}  // namespace
