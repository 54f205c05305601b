// Notification scripts: messages with given ids and fields, sent at given
// times. One entry a line:
//   <ms> <id> [<kind>:<value>]...
// ms: milliseconds after the player starts; id: decimal or 0x hex; kinds:
// u64 i64 u32 i32 (decimal or 0x hex), str (text as written), strhex (bytes
// in hex, for texts that are not UTF-8), wstr (UTF-8 text sent as UTF-16).
// Blanks separate, double quotes group ("str:two words"); '#' starts a
// comment line. Short messages and fields of the wrong kind are written as
// they are: the script does not know the layouts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pontil/ShareMsg.h"

namespace rezsvc {

struct ScriptEntry {
    uint32_t at_ms = 0;
    CShareMsg msg;
};

// Parses text into entries ordered by time (entries of the same time keep
// their order). False with "line N: why" on the first bad line.
bool ParseScript(const std::string& text, std::vector<ScriptEntry>& entries, std::string& error);

// Reads a whole file (path in UTF-8); false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text);

}  // namespace rezsvc
