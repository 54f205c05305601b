// The wire protocol between the adapter and the download service: message
// ids, endpoint names and the shared value's name (each message's fields
// are in rez/Messages.h). The adapter, the reference
// service, the fake platform, the tools and the tests all include this file,
// so a peer that drifts fails to compile instead of failing at run time.
#pragma once
#include <cstdint>

// Commands, adapter to service.
enum : uint32_t {
    MSG_HEARTBEAT = 0x0101,
    MSG_START_DOWNLOAD = 0x1001,
    MSG_CANCEL_DOWNLOAD = 0x1003,
    MSG_START_UNPATCH = 0x1005,
    MSG_CANCEL_UNPATCH = 0x1007,
    MSG_COLLECT_SHARE_FILE = 0x1009,
    MSG_UNINITIALIZE = 0x10A1,
    MSG_GET_COMPLETED_SIZE = 0x10A3,
    MSG_SPEED_LIMIT_CONTROL = 0x10A5,
    MSG_SET_ACCOUNT = 0x10A7,
    MSG_RETRY_CONNECT = 0x10A9,
    MSG_COLLECT_DOWNLOAD_SPEED = 0x1101,
    MSG_POWER_BROADCAST = 0x1103,
    MSG_ADD_STATISTIC_ATTRIBUTE = 0x2004,
};

// Notifications, service to adapter.
enum : uint32_t {
    MSG_SERVICE_READY = 0x0102,
    MSG_NOTIFY_COUNTS = 0x2000,
    MSG_NOTIFY_CODES = 0x2002,
    MSG_NOTIFY_JSON = 0x2006,
    MSG_NOTIFY_TEXT = 0x2008,
};

namespace rez {

// The adapter's endpoint and the service's endpoint.
constexpr const wchar_t* kAdapterEndpoint = L"su_p2p_center_name_";
constexpr const wchar_t* kServiceEndpoint = L"su_rezidodora_name_";
// The value the service publishes: "1" when it runs elevated.
constexpr const wchar_t* kAdminValueName = L"sv_download_admin_";
// The image name under which the service process is looked up.
constexpr const wchar_t* kServiceImageName = L"REZidodora.exe";

// Development controls of the reference service; the adapter never sends
// these ids.
constexpr uint32_t kCtlSendReady = 0x7E01;   // send the ready notification now
constexpr uint32_t kCtlHang = 0x7E02;        // message handling hangs from now on
constexpr uint32_t kCtlExit = 0x7E03;        // the process exits at once
constexpr uint32_t kCtlPlayScript = 0x7E04;  // str: path of a script to play from now on

}  // namespace rez
