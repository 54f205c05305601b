// The reference service's own values: download states and error codes of its
// notifications, and the variable its switches come from. The protocol it
// shares with the adapter is in rez/Protocol.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rez/Protocol.h"

namespace rezsvc {

// Download states reported as the first code of MSG_NOTIFY_CODES.
constexpr int32_t kStateStarted = 1;
constexpr int32_t kStateCompleted = 2;
constexpr int32_t kStateFailed = 3;
constexpr int32_t kStateCancelled = 4;

// Second code of a failure that is not a system error.
constexpr int32_t kErrUnsupportedUrl = -1;
constexpr int32_t kErrHttpStatus = -2;  // the server answered with a status other than 200
constexpr int32_t kErrNoWorker = -3;    // every download thread was busy: the start was refused
constexpr int32_t kErrInternal = -4;    // the download stopped on a failure inside the service

// Downloads that run at once; a start beyond them is refused with kErrNoWorker.
constexpr size_t kMaxDownloads = 32;

// The environment variable the service reads its switches from first.
constexpr const wchar_t* kArgsVariable = L"REZIDODORA_SERVICE_ARGS";

}  // namespace rezsvc
