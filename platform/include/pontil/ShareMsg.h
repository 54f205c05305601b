// CShareMsg: a message of the channel: a public 32-bit id, then typed fields
// appended in order and read back in the same order.
//
// Wire layout (all integers little-endian):
//   u32 id
//   field*            each field: u8 kind tag, then its payload
//     kStr   (1): u32 byte count n, then n bytes (no NUL; bytes as given)
//     kWStr  (2): u32 unit count n, then n UTF-16 code units (u16 each)
//     kI32   (3): 4 bytes      kU32 (4): 4 bytes
//     kI64   (5): 8 bytes      kU64 (6): 8 bytes
// A whole encoded message is at most kMaxMessageBytes; a write that would pass
// it fails, and Parse refuses a longer buffer.
//
// Reads are an iterator over the fields: each Read* checks the kind and the
// bytes left before it touches anything, and on failure neither advances nor
// writes its destination.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using AgentHandle = void*;  // opaque endpoint handle, null for "none"

class CShareMsg {
public:
    uint32_t id = 0;  // the message id, read and written directly

    enum Kind : uint8_t { kNone = 0, kStr = 1, kWStr = 2, kI32 = 3, kU32 = 4, kI64 = 5, kU64 = 6 };
    static constexpr size_t kMaxMessageBytes = 1u << 20;  // 1 MiB, id included

    CShareMsg() = default;

    // Writes append one field; false (and nothing appended) when the message
    // would pass kMaxMessageBytes. A null C text is written as an empty text.
    // The C-text writer is the message library's narrow-text operation; the
    // adapter writes through the std::string one, the tests through both.
    bool WriteString(const char* text);
    bool WriteString(const std::string& text);
    bool WriteWString(const wchar_t* text);
    bool WriteWStr(const std::wstring& text);
    bool WriteInt(int32_t value);
    bool WriteUint(uint32_t value);
    bool WriteInt64(int64_t value);
    bool WriteUint64(uint64_t value);

    // Reads consume the next field when it has the asked kind.
    bool ReadInt(int32_t& value);
    bool ReadUint(uint32_t& value);
    bool ReadInt64(int64_t& value);
    bool ReadUint64(uint64_t& value);
    bool ReadStrAssign(std::string& value);
    bool ReadWStrAssign(std::wstring& value);

    Kind NextKind() const;      // kind of the next unread field, kNone at the end
    size_t FieldCount() const;  // fields written so far (or parsed)
    void Rewind();              // read again from the first field

    // The whole message (id and fields) in the wire layout.
    std::vector<uint8_t> Serialize() const;
    // Replaces this message with a decoded buffer; false (message unchanged)
    // when the buffer is truncated, too long, or holds a bad tag or length.
    bool Parse(const uint8_t* data, size_t size);

    // Set by the channel on a received message: the endpoint that sent it, in
    // the same form as CShareAgent::FindAgent returns. Not on the wire.
    AgentHandle sender = nullptr;
    // Set by the channel on a received request that expects a reply
    // (CShareAgent::ReplyMsg); 0 for a plain post. Not on the wire.
    uint32_t request_id = 0;

private:
    std::vector<uint8_t> fields_;  // encoded fields, without the id
    size_t read_pos_ = 0;          // offset into fields_
    size_t field_count_ = 0;
};
