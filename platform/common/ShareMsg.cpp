// The message codec. Layout in pontil/ShareMsg.h. Every integer is written
// and read byte by byte, so the encoding is the same on any host.
#include "pontil/ShareMsg.h"

#include <cstring>

namespace {

constexpr size_t kIdBytes = 4;
constexpr size_t kTagBytes = 1;
constexpr size_t kLenBytes = 4;

void PutLe(std::vector<uint8_t>& out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetLe(const uint8_t* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Payload size of a fixed-width kind, 0 for the length-prefixed kinds and for
// unknown tags.
size_t FixedSize(uint8_t tag) {
    switch (tag) {
        case CShareMsg::kI32:
        case CShareMsg::kU32: return 4;
        case CShareMsg::kI64:
        case CShareMsg::kU64: return 8;
        default: return 0;
    }
}

// Size of the field that starts at data[0], 0 when it is malformed or does
// not fit into the size bytes given. No arithmetic here can overflow: every
// length is compared against what is left before it is used.
size_t FieldSize(const uint8_t* data, size_t size) {
    if (size < kTagBytes) return 0;
    const uint8_t tag = data[0];
    const size_t left = size - kTagBytes;
    if (size_t fixed = FixedSize(tag)) return left >= fixed ? kTagBytes + fixed : 0;
    if (tag != CShareMsg::kStr && tag != CShareMsg::kWStr) return 0;
    if (left < kLenBytes) return 0;
    const uint64_t count = GetLe(data + kTagBytes, kLenBytes);
    const size_t payload_left = left - kLenBytes;
    const uint64_t unit = tag == CShareMsg::kWStr ? 2 : 1;
    if (count > payload_left / unit) return 0;
    return kTagBytes + kLenBytes + static_cast<size_t>(count * unit);
}

// UTF-16 code units of a wide text. wchar_t is 16-bit on Windows (taken as
// is) and 32-bit elsewhere (code points above U+FFFF become surrogate pairs;
// values past U+10FFFF become U+FFFD).
std::vector<uint16_t> ToUtf16(const wchar_t* text, size_t length) {
    std::vector<uint16_t> units;
    units.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t c = std::char_traits<wchar_t>::to_int_type(text[i]);
        if (sizeof(wchar_t) == 2 || c <= 0xFFFF) {
            units.push_back(static_cast<uint16_t>(c));
        } else if (c <= 0x10FFFF) {
            const uint32_t v = c - 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(0xFFFD);
        }
    }
    return units;
}

// The reverse: pairs become one 32-bit wchar_t; a lone surrogate stays as its
// unit value, so a text survives a round trip unchanged.
std::wstring FromUtf16(const uint8_t* p, size_t count) {
    std::wstring out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t u = static_cast<uint32_t>(GetLe(p + 2 * i, 2));
        if (sizeof(wchar_t) != 2 && u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            const uint32_t low = static_cast<uint32_t>(GetLe(p + 2 * (i + 1), 2));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(
                    static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

}  // namespace

namespace {
// True when a field of field_bytes still fits after the id and the fields
// already written.
bool Fits(size_t used, size_t field_bytes) {
    const size_t budget = CShareMsg::kMaxMessageBytes - kIdBytes;
    return used <= budget && field_bytes <= budget - used;
}
}  // namespace

bool CShareMsg::WriteString(const char* text) {
    return text ? WriteString(std::string(text)) : WriteString(std::string());
}

bool CShareMsg::WriteString(const std::string& text) {
    if (text.size() > 0xFFFFFFFFu || !Fits(fields_.size(), kTagBytes + kLenBytes + text.size()))
        return false;
    fields_.push_back(kStr);
    PutLe(fields_, text.size(), kLenBytes);
    fields_.insert(fields_.end(), text.begin(), text.end());
    ++field_count_;
    return true;
}

bool CShareMsg::WriteWString(const wchar_t* text) {
    return text ? WriteWStr(std::wstring(text)) : WriteWStr(std::wstring());
}

bool CShareMsg::WriteWStr(const std::wstring& text) {
    // A text that cannot fit even before its conversion is refused without
    // building its units.
    if (text.size() > kMaxMessageBytes) return false;
    const std::vector<uint16_t> units = ToUtf16(text.data(), text.size());
    if (units.size() > (kMaxMessageBytes / 2) ||
        !Fits(fields_.size(), kTagBytes + kLenBytes + 2 * units.size()))
        return false;
    fields_.push_back(kWStr);
    PutLe(fields_, units.size(), kLenBytes);
    for (uint16_t u : units) PutLe(fields_, u, 2);
    ++field_count_;
    return true;
}

namespace {
template <class T>
bool WriteFixed(std::vector<uint8_t>& fields, size_t& count, uint8_t tag, T value) {
    const size_t bytes = sizeof(T);
    if (!Fits(fields.size(), kTagBytes + bytes)) return false;
    fields.push_back(tag);
    PutLe(fields, static_cast<uint64_t>(value),
          bytes);  // a signed value as its two's complement bits
    ++count;
    return true;
}

template <class T>
bool ReadFixed(const std::vector<uint8_t>& fields, size_t& pos, uint8_t tag, T& value) {
    const size_t bytes = sizeof(T);
    if (pos >= fields.size() || fields[pos] != tag) return false;
    if (fields.size() - pos - kTagBytes < bytes) return false;
    const uint64_t raw = GetLe(fields.data() + pos + kTagBytes, bytes);
    value = static_cast<T>(raw);  // two's complement narrowing, as written
    pos += kTagBytes + bytes;
    return true;
}
}  // namespace

bool CShareMsg::WriteInt(int32_t value) { return WriteFixed(fields_, field_count_, kI32, value); }
bool CShareMsg::WriteUint(uint32_t value) { return WriteFixed(fields_, field_count_, kU32, value); }
bool CShareMsg::WriteInt64(int64_t value) { return WriteFixed(fields_, field_count_, kI64, value); }
bool CShareMsg::WriteUint64(uint64_t value) {
    return WriteFixed(fields_, field_count_, kU64, value);
}

bool CShareMsg::ReadInt(int32_t& value) { return ReadFixed(fields_, read_pos_, kI32, value); }
bool CShareMsg::ReadUint(uint32_t& value) { return ReadFixed(fields_, read_pos_, kU32, value); }
bool CShareMsg::ReadInt64(int64_t& value) { return ReadFixed(fields_, read_pos_, kI64, value); }
bool CShareMsg::ReadUint64(uint64_t& value) { return ReadFixed(fields_, read_pos_, kU64, value); }

bool CShareMsg::ReadStrAssign(std::string& value) {
    if (read_pos_ >= fields_.size() || fields_[read_pos_] != kStr) return false;
    const size_t size = FieldSize(fields_.data() + read_pos_, fields_.size() - read_pos_);
    if (size == 0) return false;
    const uint8_t* payload = fields_.data() + read_pos_ + kTagBytes + kLenBytes;
    value.assign(reinterpret_cast<const char*>(payload), size - kTagBytes - kLenBytes);
    read_pos_ += size;
    return true;
}

bool CShareMsg::ReadWStrAssign(std::wstring& value) {
    if (read_pos_ >= fields_.size() || fields_[read_pos_] != kWStr) return false;
    const size_t size = FieldSize(fields_.data() + read_pos_, fields_.size() - read_pos_);
    if (size == 0) return false;
    const uint8_t* payload = fields_.data() + read_pos_ + kTagBytes + kLenBytes;
    value = FromUtf16(payload, (size - kTagBytes - kLenBytes) / 2);
    read_pos_ += size;
    return true;
}

CShareMsg::Kind CShareMsg::NextKind() const {
    if (read_pos_ >= fields_.size()) return kNone;
    return static_cast<Kind>(fields_[read_pos_]);
}

size_t CShareMsg::FieldCount() const { return field_count_; }

void CShareMsg::Rewind() { read_pos_ = 0; }

std::vector<uint8_t> CShareMsg::Serialize() const {
    std::vector<uint8_t> out;
    out.reserve(kIdBytes + fields_.size());
    PutLe(out, id, kIdBytes);
    out.insert(out.end(), fields_.begin(), fields_.end());
    return out;
}

bool CShareMsg::Parse(const uint8_t* data, size_t size) {
    if (size < kIdBytes || size > kMaxMessageBytes) return false;
    if (data == nullptr) return false;
    size_t pos = kIdBytes;
    size_t count = 0;
    while (pos < size) {
        const size_t field = FieldSize(data + pos, size - pos);
        if (field == 0) return false;
        pos += field;
        ++count;
    }
    id = static_cast<uint32_t>(GetLe(data, kIdBytes));
    fields_.assign(data + kIdBytes, data + size);
    read_pos_ = 0;
    field_count_ = count;
    return true;
}
