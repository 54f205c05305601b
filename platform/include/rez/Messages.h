// The messages of the protocol between the adapter and the download service,
// one struct per kind. A struct's members are its fields in wire order, and
// each member's type is its field's kind (std::string a narrow text,
// std::wstring a wide text, int32_t, uint32_t, int64_t, uint64_t). Encode
// writes them and Decode reads them back, so the adapter, the reference
// service, the fake platform and the tests share one description of every
// message: a peer that writes a field out of place fails to compile or
// fails the codec's own tests, not at run time.
//
// The widening of host values into 64-bit fields is the sender's: a host
// value is sign-extended, a host pointer zero-extended (ConvertFields).
#pragma once
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pontil/ShareMsg.h"
#include "rez/Protocol.h"

// Declares a message's fields, in wire order, and field-wise equality.
#define REZ_WIRE_FIELDS(Type, ...)                                                      \
    auto Tie() { return std::tie(__VA_ARGS__); }                                        \
    auto Tie() const { return std::tie(__VA_ARGS__); }                                  \
    friend bool operator==(const Type& a, const Type& b) { return a.Tie() == b.Tie(); } \
    friend bool operator!=(const Type& a, const Type& b) { return !(a == b); }

// A message that is its id alone.
#define REZ_WIRE_NO_FIELDS(Type)                                      \
    std::tuple<> Tie() const { return {}; }                           \
    friend bool operator==(const Type&, const Type&) { return true; } \
    friend bool operator!=(const Type&, const Type&) { return false; }

namespace rez {

// ---------------------------------------------------------------- commands

struct Heartbeat {
    static constexpr uint32_t kId = MSG_HEARTBEAT;
    std::wstring app_name;
    REZ_WIRE_FIELDS(Heartbeat, app_name)
};

// A start request, the fields of QVAP_StartDownloadFile in its parameter
// order after the endpoint tag. The message carries host values and host
// pointers as 64-bit fields (StartDownload); the adapter holds a queued start
// at the host's own widths (its StartTask) and converts it when it sends it,
// with ConvertFields.
template <class HostValue, class HostPointer>
struct BasicStartDownload {
    static constexpr uint32_t kId = MSG_START_DOWNLOAD;
    std::string endpoint_tag;
    std::string url;
    std::string text_1;
    std::string text_2;
    uint64_t number_1 = 0;
    std::string full_name;
    std::string text_3;
    uint64_t number_2 = 0;
    std::string text_4;
    HostValue host_value = 0;
    HostPointer host_pointer_1 = 0;
    HostPointer host_pointer_2 = 0;
    HostPointer host_pointer_3 = 0;
    uint32_t number_3 = 0;
    std::string text_5;
    REZ_WIRE_FIELDS(BasicStartDownload, endpoint_tag, url, text_1, text_2, number_1, full_name,
                    text_3, number_2, text_4, host_value, host_pointer_1, host_pointer_2,
                    host_pointer_3, number_3, text_5)
};
using StartDownload = BasicStartDownload<int64_t, int64_t>;

struct CancelDownload {
    static constexpr uint32_t kId = MSG_CANCEL_DOWNLOAD;
    std::string url;
    std::string full_name;
    uint32_t cancel_flag = 0;  // 0 or 1
    int64_t host_value = 0;
    REZ_WIRE_FIELDS(CancelDownload, url, full_name, cancel_flag, host_value)
};

struct StartUnpatch {
    static constexpr uint32_t kId = MSG_START_UNPATCH;
    std::string text_1;
    std::string text_2;
    uint64_t number_1 = 0;
    int64_t host_value = 0;
    int64_t host_pointer_1 = 0;
    int64_t host_pointer_2 = 0;
    REZ_WIRE_FIELDS(StartUnpatch, text_1, text_2, number_1, host_value, host_pointer_1,
                    host_pointer_2)
};

struct CancelUnpatch {
    static constexpr uint32_t kId = MSG_CANCEL_UNPATCH;
    std::string text_1;
    int64_t host_value = 0;
    REZ_WIRE_FIELDS(CancelUnpatch, text_1, host_value)
};

struct CollectShareFile {
    static constexpr uint32_t kId = MSG_COLLECT_SHARE_FILE;
    std::string text_1;
    std::string text_2;
    std::string text_3;
    REZ_WIRE_FIELDS(CollectShareFile, text_1, text_2, text_3)
};

struct UnInitialize {
    static constexpr uint32_t kId = MSG_UNINITIALIZE;
    std::string uninit_text;
    REZ_WIRE_FIELDS(UnInitialize, uninit_text)
};

// A request: the service answers it with CompletedSizeReply.
struct GetCompletedSize {
    static constexpr uint32_t kId = MSG_GET_COMPLETED_SIZE;
    std::string text_1;
    REZ_WIRE_FIELDS(GetCompletedSize, text_1)
};

struct CompletedSizeReply {
    static constexpr uint32_t kId = MSG_GET_COMPLETED_SIZE;
    int64_t completed_size = 0;
    REZ_WIRE_FIELDS(CompletedSizeReply, completed_size)
};

struct SpeedLimitControl {
    static constexpr uint32_t kId = MSG_SPEED_LIMIT_CONTROL;
    int32_t uploadspeedlimit = 0;
    std::wstring game_list;
    REZ_WIRE_FIELDS(SpeedLimitControl, uploadspeedlimit, game_list)
};

struct SetAccount {
    static constexpr uint32_t kId = MSG_SET_ACCOUNT;
    std::wstring account_name;
    uint32_t number_1 = 0;
    REZ_WIRE_FIELDS(SetAccount, account_name, number_1)
};

struct RetryConnect {
    static constexpr uint32_t kId = MSG_RETRY_CONNECT;
    REZ_WIRE_NO_FIELDS(RetryConnect)
};

struct CollectDownloadSpeed {
    static constexpr uint32_t kId = MSG_COLLECT_DOWNLOAD_SPEED;
    std::string text_1;
    std::string text_2;
    int64_t host_value = 0;
    REZ_WIRE_FIELDS(CollectDownloadSpeed, text_1, text_2, host_value)
};

struct PowerBroadcast {
    static constexpr uint32_t kId = MSG_POWER_BROADCAST;
    REZ_WIRE_NO_FIELDS(PowerBroadcast)
};

struct AddStatisticAttribute {
    static constexpr uint32_t kId = MSG_ADD_STATISTIC_ATTRIBUTE;
    std::wstring text_1;
    std::wstring text_2;
    REZ_WIRE_FIELDS(AddStatisticAttribute, text_1, text_2)
};

// ---------------------------------------------------------------- notifications
// Each begins with the host function to call and the user value for it, both
// as the host handed them over (the adapter calls with their low bits).

struct ServiceReady {
    static constexpr uint32_t kId = MSG_SERVICE_READY;
    REZ_WIRE_NO_FIELDS(ServiceReady)
};

struct NotifyCounts {
    static constexpr uint32_t kId = MSG_NOTIFY_COUNTS;
    uint64_t callback = 0;
    uint64_t user_value = 0;
    uint64_t count_1 = 0;
    uint64_t count_2 = 0;
    uint32_t count_3 = 0;
    REZ_WIRE_FIELDS(NotifyCounts, callback, user_value, count_1, count_2, count_3)
};

struct NotifyCodes {
    static constexpr uint32_t kId = MSG_NOTIFY_CODES;
    uint64_t callback = 0;
    uint64_t user_value = 0;
    int32_t code_1 = 0;
    int32_t code_2 = 0;
    uint64_t count_1 = 0;
    uint64_t count_2 = 0;
    REZ_WIRE_FIELDS(NotifyCodes, callback, user_value, code_1, code_2, count_1, count_2)
};

struct NotifyJson {
    static constexpr uint32_t kId = MSG_NOTIFY_JSON;
    uint64_t callback = 0;
    uint64_t user_value = 0;
    int32_t value = 0;  // "dl_use_third_cdn"
    REZ_WIRE_FIELDS(NotifyJson, callback, user_value, value)
};

struct NotifyText {
    static constexpr uint32_t kId = MSG_NOTIFY_TEXT;
    uint64_t callback = 0;
    uint64_t user_value = 0;
    std::string text;
    REZ_WIRE_FIELDS(NotifyText, callback, user_value, text)
};

// ---------------------------------------------------------------- development controls

// Plays the script at path from now on (reference service with --accept-control).
struct CtlPlayScript {
    static constexpr uint32_t kId = kCtlPlayScript;
    std::string path;
    REZ_WIRE_FIELDS(CtlPlayScript, path)
};

// ---------------------------------------------------------------- conversion

namespace detail {
template <class To, class From, size_t... I>
void ConvertEach(To to, const From& from, std::index_sequence<I...>) {
    ((std::get<I>(to) =
          static_cast<std::remove_reference_t<std::tuple_element_t<I, To>>>(std::get<I>(from))),
     ...);
}
}  // namespace detail

// The same message at other widths, field by field as each type converts: a
// signed host value is sign-extended, an unsigned host pointer zero-extended
// (for StartDownload: an int32_t and a uintptr_t into 64-bit fields).
template <class To, class From>
To ConvertFields(const From& from) {
    To to;
    using Fields = decltype(to.Tie());
    static_assert(std::tuple_size_v<Fields> == std::tuple_size_v<decltype(from.Tie())>,
                  "both sides have the same fields");
    detail::ConvertEach(to.Tie(), from.Tie(),
                        std::make_index_sequence<std::tuple_size_v<Fields>>{});
    return to;
}

// ---------------------------------------------------------------- codec

namespace wire {
bool Write(CShareMsg& msg, const std::string& value);
bool Write(CShareMsg& msg, const std::wstring& value);
bool Write(CShareMsg& msg, int32_t value);
bool Write(CShareMsg& msg, uint32_t value);
bool Write(CShareMsg& msg, int64_t value);
bool Write(CShareMsg& msg, uint64_t value);
bool Read(CShareMsg& msg, std::string& value);
bool Read(CShareMsg& msg, std::wstring& value);
bool Read(CShareMsg& msg, int32_t& value);
bool Read(CShareMsg& msg, uint32_t& value);
bool Read(CShareMsg& msg, int64_t& value);
bool Read(CShareMsg& msg, uint64_t& value);
}  // namespace wire

// Replaces out with message m: its id, then its fields in order. False when
// a field would pass the message's size limit; out must not be sent then.
template <class M>
bool Encode(const M& m, CShareMsg& out) {
    out = CShareMsg();
    out.id = M::kId;
    bool ok = true;
    std::apply([&](const auto&... field) { ((ok = ok && wire::Write(out, field)), ...); }, m.Tie());
    return ok;
}

// Reads msg's fields from its first one into m, in order, whatever msg's id
// (the caller dispatches on it). Every field is tried in turn: one that is
// missing or of another kind is not consumed and keeps m's value, and the
// next field is tried against what is left. True when every field was read.
template <class M>
bool Decode(CShareMsg& msg, M& m) {
    msg.Rewind();
    bool ok = true;
    std::apply([&](auto&... field) { ((ok = wire::Read(msg, field) && ok), ...); }, m.Tie());
    return ok;
}

}  // namespace rez
