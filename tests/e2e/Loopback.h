// A TCP listener on 127.0.0.1 at a port the system picks, for the small
// servers of the tests: its thread hands every accepted connection to
// on_accept until Close or destruction.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <functional>
#include <thread>
#include <utility>

namespace e2e {

class LoopbackListener {
public:
    LoopbackListener(int backlog, std::function<void(SOCKET)> on_accept)
        : on_accept_(std::move(on_accept)) {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(listener_, backlog);
        thread_ = std::thread([this] {
            for (SOCKET c; (c = accept(listener_, nullptr, nullptr)) != INVALID_SOCKET;)
                on_accept_(c);
        });
    }
    ~LoopbackListener() {
        Close();
        WSACleanup();
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Stops accepting; on_accept is not called after this returns.
    void Close() {
        if (listener_ == INVALID_SOCKET) return;
        closesocket(listener_);  // ends accept()
        listener_ = INVALID_SOCKET;
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::function<void(SOCKET)> on_accept_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace e2e
