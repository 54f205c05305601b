// The agent's receive path on the fake platform, structure-aware: each input
// is a short session (connect, hand callbacks over through a real start,
// maybe ready) followed by messages, each with a sender, an id from the
// inbound table or any other, and typed fields whose values are often the
// handed-over callback addresses. Each message goes over the wire: encoded
// and framed as a peer writes it, maybe damaged (bytes changed, cut, added,
// or a frame of raw bytes instead), then read back through the channel's own
// reader (reassembly from pipe reads, the frame parser, the codec) and
// delivered only when the channel would deliver it; an undamaged one must
// arrive exactly as built. The callbacks check what they can: that a
// call comes only for a notification from the service, at most once per
// message, and that a text is readable. A callback may call exports back.
// Built with UBSan's function-type check, so a call through a pointer of the
// wrong function type is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "REZidodoraAdapter.h"
#include "pontil/ChannelFrame.h"
#include "pontil/FrameBuffer.h"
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
            // UTF-16 units, as the wire carries them.
            std::wstring units;
            for (const unsigned char byte : in.ConsumeRandomLengthString(32))
                units += static_cast<wchar_t>(byte);
            return fake::WStr(units);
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

// The frame a peer writes for m: a post mostly, another kind sometimes, and
// damaged when the input says so (damaged is set then).
std::vector<uint8_t> WireFrame(FuzzedDataProvider& in, const fake::Message& m, bool* damaged) {
    *damaged = false;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {  // raw bytes for a frame
        *damaged = true;
        const std::string raw = in.ConsumeRandomLengthString(128);
        return std::vector<uint8_t>(raw.begin(), raw.end());
    }
    const pontil::FrameKind kind =
        in.ConsumeIntegralInRange<int>(0, 7) != 0
            ? pontil::FrameKind::kPost
            : static_cast<pontil::FrameKind>(in.ConsumeIntegral<uint8_t>());
    *damaged = kind != pontil::FrameKind::kPost;
    std::vector<uint8_t> frame = pontil::MakeFrame(kind, 0, fake::Encode(m).Serialize());
    const int edits =
        in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<int>(1, 3) : 0;
    for (int e = 0; e < edits && !frame.empty(); ++e) {
        *damaged = true;
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, frame.size() - 1);
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: frame[at] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255); break;
            case 1: frame.resize(at); break;
            default: {
                const std::string more = in.ConsumeRandomLengthString(16);
                frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), more.begin(),
                             more.end());
            }
        }
    }
    return frame;
}

// Reads frame as the channel reads a pipe message (pieces as large as the
// reader asks for), splits it, decodes a post's or request's payload. False
// when the channel drops it.
bool ThroughTheReader(const std::vector<uint8_t>& frame, CShareMsg* msg) {
    pontil::FrameBuffer reader;
    size_t offset = 0, size = 0;
    for (;;) {
        size_t room = 0;
        uint8_t* target = reader.ReadTarget(&room);
        const size_t take = std::min(room, frame.size() - offset);
        if (take) memcpy(target, frame.data() + offset, take);
        offset += take;
        const bool more = offset < frame.size();
        const auto outcome = reader.Account(
            more ? pontil::FrameBuffer::kReadMoreData : pontil::FrameBuffer::kReadDone, take,
            &size);
        if (more) {
            if (outcome != pontil::FrameBuffer::kMore) abort();
            reader.ExpectRest(frame.size() - offset);
            continue;
        }
        if (outcome != pontil::FrameBuffer::kFrame) return false;
        break;
    }
    pontil::FrameView view;
    if (!pontil::ParseFrame(reader.data(), size, &view)) return false;
    if (view.kind != pontil::FrameKind::kPost && view.kind != pontil::FrameKind::kRequest)
        return false;
    return msg->Parse(view.payload, view.payload_size);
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
        const fake::Message built = RandomMessage(in);
        bool damaged = false;
        const std::vector<uint8_t> frame = WireFrame(in, built, &damaged);
        const int reentry =
            in.ConsumeIntegralInRange<int>(0, 4) == 0 ? in.ConsumeIntegralInRange<int>(1, 2) : 0;
        CShareMsg read;
        if (!ThroughTheReader(frame, &read)) {
            if (!damaged) abort();  // a post as a peer writes it is never dropped
            continue;
        }
        const fake::Message m = fake::Decode(read);
        if (!damaged && !(m == built)) {  // the wire changed it
            fprintf(stderr, "written %s\nread %s\n", fake::Describe(built).c_str(),
                    fake::Describe(m).c_str());
            abort();
        }
        g_delivery = Delivery{m.id, sender >= 2, 0, reentry};
        fake::DeliverFrom(sender == 0   ? nullptr
                          : sender == 1 ? fake::OtherHandle()
                                        : fake::ServiceHandle(),
                          m);
    }
    g_delivery = Delivery();
    QVAP_UnInitialize("bye");
    return 0;
}
