// The channel's reassembly of frames from message-mode reads, with the
// hello on top: each input is a run of pipe messages (small ones written out,
// large ones up to twice the frame limit made of one repeated byte), read
// through FrameBuffer as the pipe hands them over (a read that does not take
// the whole rest of a message ends with "more data"), and a failed read
// at the end when the last message is 3 bytes long. After a "more data" the
// reader reports what is left of the message: nothing, the truth or a wrong
// count, by the message's place. Every message within the limit must come out whole, in order, and
// nothing else; an oversized one is skipped without harm to those after it.
// The first frame that comes out is judged as a hello would be.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pontil/ChannelFrame.h"
#include "pontil/FrameBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::vector<uint8_t>> messages;
    while (in.remaining_bytes() > 0 && messages.size() < 16) {
        if (in.ConsumeIntegralInRange<int>(0, 31) == 0) {
            // Mostly at the limit, where an off-by-one would show.
            const size_t n = in.ConsumeBool()
                                 ? in.ConsumeIntegralInRange<size_t>(pontil::kMaxFrameBytes - 8,
                                                                     pontil::kMaxFrameBytes + 8)
                                 : in.ConsumeIntegralInRange<size_t>(0, 2 * pontil::kMaxFrameBytes);
            messages.emplace_back(n, in.ConsumeIntegral<uint8_t>());
        } else {
            const std::string bytes = in.ConsumeRandomLengthString(256);
            messages.emplace_back(bytes.begin(), bytes.end());
        }
    }
    const bool fail_at_end = !messages.empty() && messages.back().size() == 3;

    pontil::FrameBuffer frames;
    size_t expected_next = 0;  // index of the next message that must come out
    bool hello_judged = false;
    for (size_t m = 0; m < messages.size(); ++m) {
        const std::vector<uint8_t>& message = messages[m];
        if (fail_at_end && m + 1 == messages.size()) {
            size_t unused = 0;
            if (frames.Account(pontil::FrameBuffer::kReadFailed, 0, &unused) !=
                pontil::FrameBuffer::kFailed)
                abort();
            break;
        }
        size_t offset = 0;
        for (;;) {
            size_t room = 0;
            uint8_t* target = frames.ReadTarget(&room);
            if (!room) abort();
            const size_t take = std::min(room, message.size() - offset);
            if (take) std::memcpy(target, message.data() + offset, take);
            offset += take;
            const bool more = offset < message.size();
            size_t got = 0;
            const auto outcome = frames.Account(
                more ? pontil::FrameBuffer::kReadMoreData : pontil::FrameBuffer::kReadDone, take,
                &got);
            if (more) {
                if (outcome != pontil::FrameBuffer::kMore) abort();
                // The reader's count of what is left: none, the truth, or wrong.
                const size_t rest = message.size() - offset;
                if (m % 3 == 1) frames.ExpectRest(rest);
                if (m % 3 == 2) frames.ExpectRest(offset % 2 ? rest / 2 + 1 : 2 * rest);
                continue;
            }
            if (message.size() > pontil::kMaxFrameBytes + 1) {
                if (outcome != pontil::FrameBuffer::kMore)
                    abort();  // an oversized message never comes out
            } else {
                if (outcome != pontil::FrameBuffer::kFrame || expected_next != m ||
                    got != message.size() ||
                    (got && std::memcmp(frames.data(), message.data(), got) != 0)) {
                    abort();
                }
                pontil::FrameView frame;
                if (!hello_judged && pontil::ParseFrame(frames.data(), got, &frame)) {
                    hello_judged = true;
                    std::wstring name;
                    if (frame.kind == pontil::FrameKind::kHello &&
                        pontil::ParseHello(frame.payload, frame.payload_size, &name)) {
                        if (pontil::MakeHelloFrame(name) !=
                            std::vector<uint8_t>(pontil::MakeFrame(
                                frame.kind, 0,
                                std::vector<uint8_t>(frame.payload,
                                                     frame.payload + frame.payload_size)))) {
                            abort();  // a hello that parses is the hello of the name it claims
                        }
                    }
                }
                frames.Trim();
            }
            break;
        }
        expected_next = m + 1;
    }
    return 0;
}
