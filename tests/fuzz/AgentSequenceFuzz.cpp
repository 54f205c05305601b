// The agent as a whole on the fake platform: each input is one session of up
// to kMaxSteps steps on one agent, interleaving the service's messages (from
// the service, another endpoint or nobody), calls of every export, timer ticks
// with the clock moved on (so the keep-alive check and the supervision step
// run: relaunches, terminations, the restart budget), and changes of the world
// (the service's window or endpoint gone, launches or opens failing, posts
// refused). Callbacks check what they can: a notification callback is called
// only for a notification from the service, at most once per message, with a
// readable text; the restart callback only from a tick, with kind 0 or 1; and
// no process handle is left open at the end. One input in four is instead a
// session of the queue's model (tests/agent/QueueModel.h): host calls,
// channel outcomes, service events and budget changes, where a broken
// promise about the starts (order, exactly once, false exactly when they can
// never be sent, nothing held in vain) aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "REZidodoraAdapter.h"
#include "REZidodoraAgent.h"
#include "SingletonTestAccess.h"
#include "NotificationFields.h"
#include "QueueModel.h"
#include "fake/FakePlatform.h"

namespace {

constexpr int kMaxSteps = 64;
constexpr uint32_t kServicePid = 1234;

// What the message in delivery permits. It is filled just before a delivery and put back to its
// defaults right after, so active is false between deliveries and a notification callback that
// comes then aborts in OnCall.
struct Delivery {
    uint32_t id = 0;
    bool from_service = false;
    bool active = false;
    int calls = 0;
};
Delivery g_delivery;
// True only while Tick fires the timers; FuzzRestart aborts when it is called with this false.
bool g_in_tick = false;
int g_reentry =
    0;  // what the next callback does: 0 nothing, 1 a start, 2 an export that waits, 3 reconnect

// Calls an export from inside a callback, on the callback's own stack. The request is cleared
// before the call, so a callback nested in that export does nothing more and the recursion stops
// at one level.
void Reenter() {
    const int what = g_reentry;
    g_reentry = 0;
    if (what == 1) {
        QVAP_StartDownloadFile("u", "", "", 0, "inner", "t", 0, "", 0, nullptr, nullptr, nullptr, 0,
                               "e");
    } else if (what == 2) {
        (void)QVAP_GetDownloadCompletedSize("inner");
    } else if (what == 3) {
        QVAP_UnInitialize("again");
        QVAP_Initialize("tag", "C:\\svc\\REZidodora.exe", nullptr, true);
    }
}

// Shared check behind the three notification callbacks. The call is counted before Reenter runs,
// so a second call for the same message, even one nested in the re-entered export, takes the count
// to 2 and aborts.
void OnCall(bool text_shape, const char* text) {
    if (!g_delivery.active || !IsNotification(g_delivery.id) || !g_delivery.from_service)
        abort();                          // for nothing
    if (++g_delivery.calls > 1) abort();  // twice
    // A message can carry the address of any of the three callbacks, so FuzzText can be called for
    // a counts or codes notification, where its pointer argument need not be a text. It is read
    // only when both the callback and the id are of the text kind.
    const bool text_call = g_delivery.id == MSG_NOTIFY_JSON || g_delivery.id == MSG_NOTIFY_TEXT;
    if (text_shape && text_call) {
        // The volatile result keeps the compiler from dropping strlen, whose walk to the NUL is
        // the readability check.
        volatile size_t n = strlen(text);
        (void)n;
        // An empty JSON text fails here too, since its first character is the NUL.
        if (g_delivery.id == MSG_NOTIFY_JSON && text[0] != '{') abort();
    }
    Reenter();
}

void REZ_STDCALL FuzzCounts(uintptr_t, uint64_t, uint64_t, uint32_t) { OnCall(false, nullptr); }
void REZ_STDCALL FuzzCodes(uintptr_t, uint64_t, uint64_t, int32_t, int32_t) {
    OnCall(false, nullptr);
}
void REZ_STDCALL FuzzText(uintptr_t, const char* text, int32_t) { OnCall(true, text); }
void REZ_STDCALL FuzzRestart(int kind) {
    if (!g_in_tick || (kind != 0 && kind != 1)) abort();
    Reenter();
}

// 0 to 2 give a callback, 3 gives null. Value64 draws up to 2, Export up to 3, so the exports are
// also handed null callbacks.
void* Callback(int which) {
    switch (which) {
        case 0: return reinterpret_cast<void*>(&FuzzCounts);
        case 1: return reinterpret_cast<void*>(&FuzzCodes);
        case 2: return reinterpret_cast<void*>(&FuzzText);
        default: return nullptr;
    }
}

// One draw in four is a real callback address, one in four is zero, and the other half is any
// number at all.
uint64_t Value64(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return reinterpret_cast<uintptr_t>(Callback(in.ConsumeIntegralInRange<int>(0, 2)));
        case 1: return 0;
        default: return in.ConsumeIntegral<uint64_t>();
    }
}

// A text, null now and then.
const char* Text(FuzzedDataProvider& in, std::string& storage) {
    // One text in 16 is null. Otherwise the pointer is into storage, so storage must outlive the
    // call that uses it, and texts used together need a string each.
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return nullptr;
    storage = in.ConsumeRandomLengthString(24);
    return storage.c_str();
}

// Only notification ids get a field layout. Other ids go out with no fields, or with the single
// stray string added at the end.
fake::Message RandomMessage(FuzzedDataProvider& in) {
    static const uint32_t kIds[] = {MSG_SERVICE_READY,     MSG_NOTIFY_COUNTS, MSG_NOTIFY_CODES,
                                    MSG_NOTIFY_JSON,       MSG_NOTIFY_TEXT,   MSG_HEARTBEAT,
                                    MSG_GET_COMPLETED_SIZE};
    fake::Message m;
    m.id = in.ConsumeIntegralInRange<int>(0, 7) != 0
               ? kIds[in.ConsumeIntegralInRange<size_t>(0, sizeof kIds / sizeof kIds[0] - 1)]
               : in.ConsumeIntegral<uint32_t>();
    if (IsNotification(m.id)) {
        // The first field is the one that may hold a callback address; the second is any number.
        m.fields.push_back(fake::U64(Value64(in)));
        m.fields.push_back(fake::U64(in.ConsumeIntegral<uint64_t>()));
        AppendNotificationFields(in, m, 32);
        // The new size never exceeds the old one, so this only drops fields from the end; a size
        // of 0 leaves the message empty.
        m.fields.resize(in.ConsumeIntegralInRange<size_t>(0, m.fields.size()));  // cut short
    }
    // Added after the cut, so it can stand where another type belongs: if one field was left, the
    // string becomes the second.
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        m.fields.push_back(fake::Str(in.ConsumeRandomLengthString(16)));
    return m;
}

// Of the six sender values, 0 is nobody, 1 is another endpoint and 2 to 5 are the service, so two
// deliveries in three could rightly lead to a callback.
void Deliver(FuzzedDataProvider& in) {
    const int sender = in.ConsumeIntegralInRange<int>(0, 5);
    const fake::Message m = RandomMessage(in);
    g_delivery = Delivery{m.id, sender >= 2, true, 0};
    fake::DeliverFrom(sender == 0   ? nullptr
                      : sender == 1 ? fake::OtherHandle()
                                    : fake::ServiceHandle(),
                      m);
    g_delivery = Delivery();
}

void Tick(FuzzedDataProvider& in) {
    // Mostly a second, sometimes far beyond the keep-alive timeout, now and
    // then across the wrap of the clock.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: fake::AdvanceTicks(in.ConsumeIntegral<uint32_t>()); break;
        case 1: fake::AdvanceTicks(in.ConsumeIntegralInRange<uint32_t>(0, 70000)); break;
        default: fake::AdvanceTicks(1000); break;
    }
    // The flag covers only FireTimers. g_delivery is inactive here, so a tick that called a
    // notification callback would abort.
    g_in_tick = true;
    fake::FireTimers();
    g_in_tick = false;
}

void World(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: fake::SetServiceWindowAlive(in.ConsumeBool()); break;
        case 1: fake::SetServiceRegistered(in.ConsumeBool()); break;
        case 2: fake::SetPutMsgResult(in.ConsumeIntegralInRange<int>(0, 3) != 0); break;
        case 3:
            fake::SetRunProcessResult(in.ConsumeBool() ? 0
                                                       : in.ConsumeIntegralInRange<uint32_t>(1, 5));
            break;
        case 4: fake::FailOpenProcess(in.ConsumeBool() ? 5 : 87); break;
        case 5:
            fake::SetServiceOwner(in.ConsumeBool() ? kServicePid : in.ConsumeIntegral<uint32_t>());
            break;
        case 6:
            // Draws ids 1234 to 1237. 1234 was already added at the start of the session, so the
            // same id can be added again, and several processes can share the service's image
            // name.
            fake::AddProcess(rez::kServiceImageName,
                             in.ConsumeIntegralInRange<uint32_t>(kServicePid, kServicePid + 3));
            break;
        case 7: fake::SetAdministrator(in.ConsumeBool()); break;
        case 8: {
            // Half the replies have no field, so whoever reads a value out of a reply also meets
            // an empty one. One send in eight is set to return 1 instead of 0.
            fake::Message reply;
            if (in.ConsumeBool()) reply.fields.push_back(fake::I64(in.ConsumeIntegral<int64_t>()));
            fake::SetSendMsgReply(in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 1 : 0, reply);
            break;
        }
        default:
            if (in.ConsumeBool())
                fake::PublishValue(L"sv_download_admin_", in.ConsumeBool() ? "1" : "0");
            else fake::UnpublishValue(L"sv_download_admin_");
            break;
    }
}

void Export(FuzzedDataProvider& in) {
    std::string a, b, c, d, e, f;
    switch (in.ConsumeIntegralInRange<int>(0, 17)) {
        case 0: {
            // Now and then a message arrives while the endpoint is being
            // opened: from the channel's thread, as it would, which waits
            // for the agent until Initialize lets go.
            const bool during = in.ConsumeIntegralInRange<int>(0, 3) == 0;
            std::thread early_delivery;
            if (during) {
                const fake::Message early = RandomMessage(in);
                fake::SetConstructHook([early, &early_delivery] {
                    early_delivery = std::thread([early] {
                        g_delivery = Delivery{early.id, true, true, 0};
                        fake::DeliverFromService(early);
                        g_delivery = Delivery();
                    });
                });
            }
            QVAP_Initialize(in.ConsumeBool() ? "tag" : nullptr,
                            in.ConsumeBool() ? "C:\\svc\\REZidodora.exe" : "",
                            in.ConsumeBool() ? FuzzRestart : nullptr, in.ConsumeBool());
            fake::SetConstructHook(nullptr);
            if (early_delivery.joinable()) early_delivery.join();
            break;
        }
        case 1: QVAP_UnInitialize(Text(in, a)); break;
        case 2: {
            const char* url = Text(in, a);
            const char* full_name = Text(in, b);
            const char* text_3 = Text(in, c);
            const char* text_5 = Text(in, d);
            QVAP_StartDownloadFile(url, "", nullptr, in.ConsumeIntegral<uint64_t>(), full_name,
                                   text_3, in.ConsumeIntegral<uint64_t>(),
                                   in.ConsumeBool() ? nullptr : "t4", in.ConsumeIntegral<int>(),
                                   Callback(in.ConsumeIntegralInRange<int>(0, 3)),
                                   Callback(in.ConsumeIntegralInRange<int>(0, 3)),
                                   Callback(in.ConsumeIntegralInRange<int>(0, 3)),
                                   in.ConsumeIntegral<uint32_t>(), text_5);
            break;
        }
        case 3: {
            const char* url = Text(in, a);
            QVAP_CancelDownloadFile(url, Text(in, b), in.ConsumeBool(), in.ConsumeIntegral<int>());
            break;
        }
        case 4: {
            const char* t1 = Text(in, a);
            QVAP_StartUnpatchFile(t1, Text(in, b), in.ConsumeIntegral<uint64_t>(),
                                  in.ConsumeIntegral<int>(),
                                  Callback(in.ConsumeIntegralInRange<int>(0, 3)),
                                  Callback(in.ConsumeIntegralInRange<int>(0, 3)));
            break;
        }
        case 5: QVAP_CancelUnpatchFile(Text(in, a), in.ConsumeIntegral<int>()); break;
        case 6: {
            const char* t1 = Text(in, a);
            const char* t2 = Text(in, b);
            QVAP_CollectShareFile(t1, t2, Text(in, c));
            break;
        }
        case 7: (void)QVAP_GetDownloadCompletedSize(Text(in, a)); break;
        case 8: {
            const std::string bytes = in.ConsumeRandomLengthString(16);
            const std::wstring list(bytes.begin(), bytes.end());
            QVAP_SpeedLimitControl(in.ConsumeIntegral<int>(),
                                   in.ConsumeBool() ? list.c_str() : nullptr);
            break;
        }
        case 9: QVAP_SetAccount(Text(in, a), in.ConsumeIntegral<unsigned>()); break;
        case 10: QVAP_RetryConnect(); break;
        case 11: {
            const char* t1 = Text(in, a);
            QVAP_CollectCurrentDownloadSpeed(t1, Text(in, b), in.ConsumeIntegral<int>());
            break;
        }
        case 12: QVAP_NotifyPowerBroadcast(); break;
        case 13: {
            const char* t1 = Text(in, a);
            QVAP_AddStatisticAttribute(t1, Text(in, b));
            break;
        }
        case 14: (void)QVAP_RunAsAdmin(); break;
        case 16: {
            // More addresses than the handed-over set keeps: the oldest go.
            const uintptr_t base = 0x100000 + 16 * in.ConsumeIntegral<uint16_t>();
            for (uintptr_t i = 0; i < CREZidodoraAgent::kMaxHandedOver + 8; ++i)
                QVAP_StartUnpatchFile("p", "q", 0, 0, reinterpret_cast<void*>(base + 16 * i),
                                      nullptr);
            break;
        }
        case 15:
            QVAP_SetProcKeepAliveTimeout(in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 5000)
                                                          : in.ConsumeIntegral<int>());
            break;
        default: QVAP_SetRestartMaxCount(in.ConsumeIntegralInRange<int>(-1, 12)); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    SingletonTestAccess<CREZidodoraAgent>::Destroy();
    fake::Reset();
    g_service_started = false;
    g_restart_count = 0;
    g_reentry = 0;

    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        queuemodel::Session session(
            [&in](int n) { return in.ConsumeIntegralInRange<int>(0, n - 1); });
        const std::string broken =
            session.Run(static_cast<int>(std::min<size_t>(in.remaining_bytes(), 96)));
        if (!broken.empty()) {
            fprintf(stderr, "%s", broken.c_str());
            abort();
        }
        QVAP_UnInitialize("bye");
        return 0;
    }
    fake::AddProcess(rez::kServiceImageName, kServicePid);
    fake::SetServiceOwner(kServicePid);
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0)
        QVAP_Initialize("tag", "C:\\svc\\REZidodora.exe", FuzzRestart, true);
    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            g_reentry = in.ConsumeIntegralInRange<int>(1, 3);
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 0:
            case 1:
            case 2: Deliver(in); break;
            case 3:
            case 4: Tick(in); break;
            case 5:
            case 6: Export(in); break;
            case 7: fake::DeliverFromService(fake::Message{MSG_SERVICE_READY, {}}); break;
            default: World(in); break;
        }
        g_reentry = 0;
    }
    QVAP_UnInitialize("bye");
    if (fake::LeakedHandles() != 0) abort();  // an opened process handle was never closed
    return 0;
}
