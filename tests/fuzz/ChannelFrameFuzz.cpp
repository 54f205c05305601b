// The channel's frame layer on arbitrary bytes: the frame header, the
// request id or acknowledged count, and the hello. A frame parses exactly
// when its header is well formed (a known kind, reserved bytes zero); one
// that parses is rebuilt from its parts and must give the same bytes; a hello
// that parses is made again from its name and must read back as that name.
#include "pontil/ChannelFrame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pontil::FrameView frame;
    const bool well_formed = size >= pontil::kFrameHeaderBytes && size <= pontil::kMaxFrameBytes &&
                             data[0] >= 1 && data[0] <= 5 && data[1] == 0 && data[2] == 0 &&
                             data[3] == 0;
    if (pontil::ParseFrame(data, size, &frame) != well_formed) abort();
    if (!well_formed) return 0;
    if (frame.payload != data + pontil::kFrameHeaderBytes ||
        frame.payload_size != size - pontil::kFrameHeaderBytes) {
        abort();
    }
    const std::vector<uint8_t> payload(frame.payload, frame.payload + frame.payload_size);
    std::vector<uint8_t> rebuilt;
    if (frame.kind == pontil::FrameKind::kAck) {
        if (frame.request_id != 0) abort();
        pontil::EncodeAck(frame.acknowledged, &rebuilt);
        rebuilt.insert(rebuilt.end(), payload.begin(), payload.end());
    } else {
        if (frame.acknowledged != 0) abort();
        rebuilt = pontil::MakeFrame(frame.kind, frame.request_id, payload);
    }
    if (rebuilt != std::vector<uint8_t>(data, data + size)) abort();

    std::wstring name;
    if (pontil::ParseHello(frame.payload, frame.payload_size, &name)) {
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
