// Message ids and fixed names that the reference service shares with the
// adapter, plus the service's own control messages.
#pragma once
#include <cstdint>

namespace rezsvc {

// Commands, adapter to service.
constexpr uint32_t kMsgHeartbeat = 0x0101;
constexpr uint32_t kMsgStartDownload = 0x1001;
constexpr uint32_t kMsgCancelDownload = 0x1003;
constexpr uint32_t kMsgStartUnpatch = 0x1005;
constexpr uint32_t kMsgCancelUnpatch = 0x1007;
constexpr uint32_t kMsgCollectShareFile = 0x1009;
constexpr uint32_t kMsgUninitialize = 0x10A1;
constexpr uint32_t kMsgGetCompletedSize = 0x10A3;
constexpr uint32_t kMsgSpeedLimitControl = 0x10A5;
constexpr uint32_t kMsgSetAccount = 0x10A7;
constexpr uint32_t kMsgRetryConnect = 0x10A9;
constexpr uint32_t kMsgCollectDownloadSpeed = 0x1101;
constexpr uint32_t kMsgPowerBroadcast = 0x1103;
constexpr uint32_t kMsgAddStatisticAttribute = 0x2004;

// Notifications, service to adapter.
constexpr uint32_t kMsgServiceReady = 0x0102;
constexpr uint32_t kMsgNotifyCounts = 0x2000;
constexpr uint32_t kMsgNotifyCodes = 0x2002;
constexpr uint32_t kMsgNotifyJson = 0x2006;
constexpr uint32_t kMsgNotifyText = 0x2008;

// Development controls that any endpoint may send to the service; the
// adapter never uses these ids.
constexpr uint32_t kCtlSendReady = 0x7E01;  // send the ready notification now
constexpr uint32_t kCtlHang = 0x7E02;       // message handling hangs from now on
constexpr uint32_t kCtlExit = 0x7E03;       // the process exits at once
constexpr uint32_t kCtlPlayScript = 0x7E04; // str: path of a script to play from now on

// Download states reported as the first code of MSG_NOTIFY_CODES.
constexpr int32_t kStateStarted = 1;
constexpr int32_t kStateCompleted = 2;
constexpr int32_t kStateFailed = 3;
constexpr int32_t kStateCancelled = 4;

// Second code of a failure that is not a system error.
constexpr int32_t kErrUnsupportedUrl = -1;
constexpr int32_t kErrHttpStatus = -2;  // the server answered with a status other than 200

constexpr const wchar_t* kServiceEndpoint = L"su_rezidodora_name_";
constexpr const wchar_t* kAdapterEndpoint = L"su_p2p_center_name_";
constexpr const wchar_t* kAdminValueName = L"sv_download_admin_";
constexpr const char* kArgsVariable = "REZIDODORA_SERVICE_ARGS";

}  // namespace rezsvc
