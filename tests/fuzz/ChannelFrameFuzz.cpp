// The channel's frame layer on arbitrary bytes: the frame header, the
// request id and the hello. A frame that parses is rebuilt from its parts and
// must give the same bytes (the three pad bytes aside); a hello that parses
// is made again from its name and must read back as that name.
#include "pontil/ChannelFrame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pontil::FrameView frame;
    if (!pontil::ParseFrame(data, size, &frame)) {
        if (size >= pontil::kFrameHeaderBytes && size <= pontil::kMaxFrameBytes && data[0] >= 1 &&
            data[0] <= 4) {
            abort();  // a well-formed header was refused
        }
        return 0;
    }
    if (frame.payload != data + pontil::kFrameHeaderBytes ||
        frame.payload_size != size - pontil::kFrameHeaderBytes) {
        abort();
    }
    const std::vector<uint8_t> payload(frame.payload, frame.payload + frame.payload_size);
    std::vector<uint8_t> rebuilt = pontil::MakeFrame(frame.kind, frame.request_id, payload);
    std::memcpy(rebuilt.data() + 1, data + 1, 3);
    if (rebuilt != std::vector<uint8_t>(data, data + size)) abort();

    std::wstring name;
    if (pontil::ParseHello(frame.payload, frame.payload_size, &name)) {
        if (frame.kind != pontil::FrameKind::kHello && frame.kind != pontil::FrameKind::kPost &&
            frame.kind != pontil::FrameKind::kRequest && frame.kind != pontil::FrameKind::kReply &&
            frame.kind != pontil::FrameKind::kAck) {
            abort();
        }
        if (name.empty() || name.size() > pontil::kMaxHelloNameChars) abort();
        const std::vector<uint8_t> hello = pontil::MakeHelloFrame(name);
        pontil::FrameView again;
        std::wstring name_again;
        if (!pontil::ParseFrame(hello.data(), hello.size(), &again) ||
            again.kind != pontil::FrameKind::kHello || again.request_id != 0 ||
            !pontil::ParseHello(again.payload, again.payload_size, &name_again) ||
            name_again != name) {
            abort();
        }
    }
    return 0;
}
