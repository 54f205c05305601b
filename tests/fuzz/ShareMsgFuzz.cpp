// Parses arbitrary bytes; a buffer that parses is read back field by field,
// re-encoded, and must give the same bytes.
#include "pontil/ShareMsg.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CShareMsg msg;
    if (!msg.Parse(data, size)) return 0;

    CShareMsg copy;
    copy.id = msg.id;
    size_t fields = 0;
    for (CShareMsg::Kind kind = msg.NextKind(); kind != CShareMsg::kNone; kind = msg.NextKind()) {
        // A read of any other kind must fail and leave the position.
        int32_t wrong = 0;
        if (kind != CShareMsg::kI32 && msg.ReadInt(wrong)) abort();
        bool ok = false;
        switch (kind) {
            case CShareMsg::kStr: {
                std::string v;
                ok = msg.ReadStrAssign(v) && copy.WriteString(v);
                break;
            }
            case CShareMsg::kWStr: {
                std::wstring v;
                ok = msg.ReadWStrAssign(v) && copy.WriteWStr(v);
                break;
            }
            case CShareMsg::kI32: {
                int32_t v;
                ok = msg.ReadInt(v) && copy.WriteInt(v);
                break;
            }
            case CShareMsg::kU32: {
                uint32_t v;
                ok = msg.ReadUint(v) && copy.WriteUint(v);
                break;
            }
            case CShareMsg::kI64: {
                int64_t v;
                ok = msg.ReadInt64(v) && copy.WriteInt64(v);
                break;
            }
            case CShareMsg::kU64: {
                uint64_t v;
                ok = msg.ReadUint64(v) && copy.WriteUint64(v);
                break;
            }
            default: abort();  // Parse let through a bad tag
        }
        if (!ok) abort();
        ++fields;
    }
    if (fields != msg.FieldCount()) abort();
    if (copy.Serialize() != std::vector<uint8_t>(data, data + size)) abort();
    return 0;
}
