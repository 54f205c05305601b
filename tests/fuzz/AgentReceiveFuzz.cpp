// The agent's receive path on the fake platform, structure-aware: each input
// is a short session (connect, hand callbacks over through a real start,
// maybe ready) followed by messages, each with a sender, an id from the
// inbound table or any other, and typed fields whose values are often the
// handed-over callback addresses. The callbacks check what they can: that a
// call comes only for a notification from the service, at most once per
// message, and that a text is readable. A callback may call exports back.
// Built with UBSan's function-type check, so a call through a pointer of the
// wrong function type is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "REZidodoraAdapter.h"
#include "REZidodoraAgent.h"
#include "SingletonTestAccess.h"
#include "NotificationFields.h"
#include "fake/FakePlatform.h"

namespace {

// What the message being delivered allows.
struct Delivery {
    uint32_t id = 0;
    bool from_service = false;
    int calls = 0;
    int reentry = 0;  // 0 none, 1 a start, 2 close and connect again
};
Delivery g_delivery;

void OnCall(bool text_shape, const char* text) {
    if (!IsNotification(g_delivery.id) || !g_delivery.from_service) abort();  // called for nothing
    if (++g_delivery.calls > 1) abort();                                      // called twice
    // In the text shape of a text notification the text is the library's:
    // it must be readable to its NUL. In any other shape it is a number.
    const bool text_call = g_delivery.id == MSG_NOTIFY_JSON || g_delivery.id == MSG_NOTIFY_TEXT;
    if (text_shape && text_call) {
        volatile size_t n = strlen(text);
        (void)n;
        if (g_delivery.id == MSG_NOTIFY_JSON && text[0] != '{') abort();
    }
    const int reentry = g_delivery.reentry;
    g_delivery.reentry = 0;
    if (reentry == 1) {
        QVAP_StartDownloadFile("u", "", "", 0, "inner", "t", 0, "", 0, nullptr, nullptr, nullptr, 0,
                               "e");
    } else if (reentry == 2) {
        QVAP_UnInitialize("again");
        QVAP_Initialize("tag", "C:\\svc\\REZidodora.exe", nullptr, true);
    }
}

void REZ_STDCALL FuzzCounts(uintptr_t, uint64_t, uint64_t, uint32_t) { OnCall(false, nullptr); }
void REZ_STDCALL FuzzCodes(uintptr_t, uint64_t, uint64_t, int32_t, int32_t) {
    OnCall(false, nullptr);
}
void REZ_STDCALL FuzzText(uintptr_t, const char* text, int32_t) { OnCall(true, text); }
void REZ_STDCALL FuzzRestart(int) {}

uint64_t Address(int which) {
    switch (which) {
        case 0: return reinterpret_cast<uintptr_t>(&FuzzCounts);
        case 1: return reinterpret_cast<uintptr_t>(&FuzzCodes);
        default: return reinterpret_cast<uintptr_t>(&FuzzText);
    }
}

const uint32_t kIds[] = {MSG_SERVICE_READY,
                         MSG_NOTIFY_COUNTS,
                         MSG_NOTIFY_CODES,
                         MSG_NOTIFY_JSON,
                         MSG_NOTIFY_TEXT,
                         MSG_HEARTBEAT,
                         MSG_ADD_STATISTIC_ATTRIBUTE,
                         MSG_START_DOWNLOAD};

uint64_t Value64(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return Address(in.ConsumeIntegralInRange<int>(0, 2));
        case 1:
            return Address(in.ConsumeIntegralInRange<int>(0, 2)) |
                   (uint64_t{in.ConsumeIntegral<uint32_t>()} << 32);
        case 2: return 0;
        default: return in.ConsumeIntegral<uint64_t>();
    }
}

fake::Field RandomField(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return fake::Str(in.ConsumeRandomLengthString(64));
        case 1: {
            const std::string bytes = in.ConsumeRandomLengthString(32);
            return fake::WStr(std::wstring(bytes.begin(), bytes.end()));
        }
        case 2: return fake::I32(in.ConsumeIntegral<int32_t>());
        case 3: return fake::U32(in.ConsumeIntegral<uint32_t>());
        case 4: return fake::I64(static_cast<int64_t>(Value64(in)));
        default: return fake::U64(Value64(in));
    }
}

// Mostly the layout of the id, with a chance of any other field in any place.
fake::Message RandomMessage(FuzzedDataProvider& in) {
    fake::Message m;
    m.id = in.ConsumeBool()
               ? kIds[in.ConsumeIntegralInRange<size_t>(0, sizeof kIds / sizeof kIds[0] - 1)]
               : in.ConsumeIntegral<uint32_t>();
    const bool shaped = in.ConsumeBool();
    if (shaped && IsNotification(m.id)) {
        m.fields.push_back(fake::U64(Value64(in)));
        m.fields.push_back(fake::U64(in.ConsumeIntegral<uint64_t>()));
        AppendNotificationFields(in, m, 64);
        // Cut short, or with more behind.
        m.fields.resize(in.ConsumeIntegralInRange<size_t>(0, m.fields.size()));
    }
    const int extra = in.ConsumeIntegralInRange<int>(0, shaped ? 2 : 7);
    for (int i = 0; i < extra; ++i) m.fields.push_back(RandomField(in));
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    SingletonTestAccess<CREZidodoraAgent>::Destroy();
    fake::Reset();
    g_service_started = false;
    g_restart_count = 0;

    fake::AddProcess(rez::kServiceImageName, 1234);
    fake::SetServiceOwner(1234);
    QVAP_Initialize("tag", "C:\\svc\\REZidodora.exe", FuzzRestart, true);
    // Callbacks handed over in the slots of a start, or in other slots.
    const int handover = in.ConsumeIntegralInRange<int>(0, 3);
    if (handover == 1 || handover == 3) {
        QVAP_StartDownloadFile(
            "u", "", "", 0, "n", "t", 0, "", 0, reinterpret_cast<void*>(&FuzzCounts),
            reinterpret_cast<void*>(&FuzzCodes), reinterpret_cast<void*>(&FuzzText), 0, "e");
    }
    if (handover >= 2) {
        QVAP_StartDownloadFile(
            "u", "", "", 0, "m", "t", 0, "", 0, reinterpret_cast<void*>(&FuzzText),
            reinterpret_cast<void*>(&FuzzCounts), reinterpret_cast<void*>(&FuzzCodes), 0, "e");
    }
    if (in.ConsumeBool()) fake::DeliverFromService(fake::Message{MSG_SERVICE_READY, {}});

    const int messages = in.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < messages && in.remaining_bytes() > 0; ++i) {
        const int sender = in.ConsumeIntegralInRange<int>(0, 5);
        fake::SetPutMsgResult(in.ConsumeIntegralInRange<int>(0, 7) != 0);
        const fake::Message m = RandomMessage(in);
        g_delivery = Delivery{
            m.id, sender >= 2, 0,
            in.ConsumeIntegralInRange<int>(0, 4) == 0 ? in.ConsumeIntegralInRange<int>(1, 2) : 0};
        fake::DeliverFrom(sender == 0   ? nullptr
                          : sender == 1 ? fake::OtherHandle()
                                        : fake::ServiceHandle(),
                          m);
    }
    g_delivery = Delivery();
    QVAP_UnInitialize("bye");
    return 0;
}
