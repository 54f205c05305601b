// The field kinds of the protocol's messages: each member type maps to one
// write and one read of CShareMsg.
#include "rez/Messages.h"

namespace rez::wire {

bool Write(CShareMsg& msg, const std::string& value) { return msg.WriteString(value); }
bool Write(CShareMsg& msg, const std::wstring& value) { return msg.WriteWStr(value); }
bool Write(CShareMsg& msg, int32_t value) { return msg.WriteInt(value); }
bool Write(CShareMsg& msg, uint32_t value) { return msg.WriteUint(value); }
bool Write(CShareMsg& msg, int64_t value) { return msg.WriteInt64(value); }
bool Write(CShareMsg& msg, uint64_t value) { return msg.WriteUint64(value); }

bool Read(CShareMsg& msg, std::string& value) { return msg.ReadStrAssign(value); }
bool Read(CShareMsg& msg, std::wstring& value) { return msg.ReadWStrAssign(value); }
bool Read(CShareMsg& msg, int32_t& value) { return msg.ReadInt(value); }
bool Read(CShareMsg& msg, uint32_t& value) { return msg.ReadUint(value); }
bool Read(CShareMsg& msg, int64_t& value) { return msg.ReadInt64(value); }
bool Read(CShareMsg& msg, uint64_t& value) { return msg.ReadUint64(value); }

}  // namespace rez::wire
