#include "E2eSupport.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Trace.h"
#include "rezwin/Handle.h"

namespace e2e {

namespace {

// Splits the text of a JSON value that starts at s[i] ('{' or '"'); returns
// the index after it. Strings are skipped with their escapes.
size_t SkipValue(const std::string& s, size_t i) {
    if (s[i] == '"') {
        for (++i; i < s.size(); ++i) {
            // Steps over the escaped character, so that \" does not end the string.
            if (s[i] == '\\') ++i;
            else if (s[i] == '"') return i + 1;
        }
        return s.size();
    }
    int depth = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '"') {
            // SkipValue returns the index after the closing quote and the loop adds one, hence the
            // -1. Brackets inside strings are thus not counted: {"a":"}"} ends at index 9, not at
            // the inner brace.
            i = SkipValue(s, i) - 1;
            continue;
        }
        if (s[i] == '{' || s[i] == '[') ++depth;
        if (s[i] == '}' || s[i] == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return s.size();
}

std::string StringMember(const std::string& line, const char* key) {
    // The key includes the value's opening quote, so only string values match. A missing member
    // and an empty one both give an empty result.
    const std::string k = std::string("\"") + key + "\":\"";
    const size_t p = line.find(k);
    if (p == std::string::npos) return {};
    const size_t start = p + k.size() - 1;
    const size_t end = SkipValue(line, start);
    // Cuts off both quotes and leaves escapes as they are. For "dir":"in" at 0, start is 6 and end
    // is 10, so two characters from index 7 remain.
    return line.substr(start + 1, end - start - 2);
}

TraceLine ParseLine(const std::string& line) {
    TraceLine t;
    t.dir = StringMember(line, "dir");
    t.id = StringMember(line, "id");
    t.ignored = StringMember(line, "ignored");
    t.why = StringMember(line, "why");
    const size_t f = line.find("\"fields\":[");
    if (f != std::string::npos) {
        // 10 is the length of the searched text, so i stands on the first object, or on the
        // closing bracket of an empty list, which ends the loop at once.
        size_t i = f + 10;
        while (i < line.size() && line[i] == '{') {
            const size_t end = SkipValue(line, i);
            t.fields.push_back(line.substr(i, end - i));
            i = end;
            if (i < line.size() && line[i] == ',') ++i;
        }
    }
    return t;
}

}  // namespace

// Reads the whole file each time, so an index into an earlier result stays valid while the service
// appends. A file that cannot be read gives no lines, so a caller can poll before it exists.
std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::string text;
    if (!hostkit::ReadFileBytes(path, text)) return lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(ParseLine(text.substr(pos, nl - pos)));  // only complete lines
    return lines;
}

std::vector<TraceLine> WaitForTrace(const std::string& path,
                                    const std::function<bool(const std::vector<TraceLine>&)>& pred,
                                    bool* ok) {
    // Holds the last read even after a timeout, so that a failed test can report what did arrive.
    std::vector<TraceLine> lines;
    *ok = hostkit::WaitForCondition([&] { return pred(lines = ReadTrace(path)); }, kWaitMs);
    return lines;
}

std::vector<TraceLine> Select(const std::vector<TraceLine>& lines, const char* dir,
                              const std::string& id) {
    std::vector<TraceLine> out;
    for (const TraceLine& l : lines)
        if (l.dir == dir && l.id == id) out.push_back(l);
    return out;
}

// Returns -1 when nothing matches, also when from lies past the end; check it before using it as
// an index.
int IndexOf(const std::vector<TraceLine>& lines, const char* dir, const std::string& id,
            size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].dir == dir && lines[i].id == id) return static_cast<int>(i);
    return -1;
}

bool WaitForLine(const std::string& path, const char* dir, uint32_t id, size_t from) {
    bool ok = false;
    WaitForTrace(
        path, [&](const std::vector<TraceLine>& l) { return IndexOf(l, dir, Id(id), from) >= 0; },
        &ok);
    return ok;
}

std::vector<std::string> FieldsOf(CShareMsg msg) {
    return ParseLine(rezsvc::FormatTraceLine("in", msg)).fields;
}

ForgeProcess::ForgeProcess(const std::wstring& args, const std::string& script) {
    const std::string path = hostkit::WriteForgeScript(script);
    if (path.empty()) return;
    // release() hands the process handle to this object; Kill takes it back and closes it.
    process_ = hostkit::StartProcess(hostkit::ExeDir() + L"\\rez_forge.exe",
                                     args + L" \"" + hostkit::Wide(path) + L"\"")
                   .release();
}

void ForgeProcess::Kill() {
    if (!process_) return;
    const rezwin::UniqueHandle process(process_);
    // Cleared so that a second Kill does nothing; the local handle closes the process on return.
    process_ = nullptr;
    TerminateProcess(process.get(), 9);
    // TerminateProcess only starts the termination, so the end is awaited.
    WaitForSingleObject(process.get(), kWaitMs);
}

void Recorder::Add(const std::string& event) {
    rez::MutexLock lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
}

void Recorder::AddCounts(uintptr_t user, uint64_t a, uint64_t b, uint32_t c) {
    Add("counts " + std::to_string(user) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
        std::to_string(c));
}

void Recorder::AddCodes(uintptr_t user, uint64_t a, uint64_t b, int32_t code1, int32_t code2) {
    Add("codes " + std::to_string(user) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
        std::to_string(code1) + " " + std::to_string(code2));
}

void Recorder::AddText(uintptr_t user, const char* text, int32_t kind) {
    Add("text " + std::to_string(user) + " [" + text + "] " + std::to_string(kind));
}

bool Recorder::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                       uint32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    rez::MutexLock lock(mutex_);
    while (!pred(events_))
        if (!lock.WaitUntil(cv_, deadline)) return pred(events_);
    return true;
}

bool Recorder::WaitForEvent(const std::string& event, uint32_t ms) {
    return WaitFor(
        [&](const std::vector<std::string>& ev) {
            for (const std::string& e : ev)
                if (e == event) return true;
            return false;
        },
        ms);
}

std::vector<std::string> Recorder::Events() {
    rez::MutexLock lock(mutex_);
    return events_;
}

size_t Recorder::Count(const std::string& event) {
    rez::MutexLock lock(mutex_);
    size_t n = 0;
    for (const std::string& e : events_) n += e == event;
    return n;
}

void ServiceReaper::SetUp() {
    hostkit::KillAllServices();
    // Returns 0 when the variable is not set; the bitness check is then skipped.
    if (GetEnvironmentVariableW(L"REZ_SERVICE_DIR", nullptr, 0) == 0) return;
    const uint16_t host = sizeof(void*) == 8 ? 0x8664 : 0x14c;
    const uint16_t service = ImageMachine(hostkit::ServicePathUtf8());
    // 0 means that the file could not be read or is no PE image.
    if (service == 0 || service == host) {
        ADD_FAILURE() << "REZ_SERVICE_DIR names " << hostkit::ServicePathUtf8() << " (machine 0x"
                      << std::hex << service << "), not a service of the other bitness";
    }
}

void ServiceReaper::TearDown() {
    if (stop_) stop_();
    EXPECT_TRUE(hostkit::KillAllServices()) << "a service process could not be stopped";
}

std::string Hex64(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// The cast cuts the field to the host's pointer width: -2 becomes 4294967294 in a 32-bit program
// and 18446744073709551614 in a 64-bit one.
std::string UserOfField(uint64_t field) { return std::to_string(static_cast<uintptr_t>(field)); }

std::string UserOfHostValue(int host_value) {
    return UserOfField(static_cast<uint64_t>(static_cast<int64_t>(host_value)));
}

uint16_t ImageMachine(const std::string& path) {
    std::string bytes;
    // At least 0x40 bytes, so the header offset at 0x3C can be read and the subtraction below
    // cannot wrap.
    if (!hostkit::ReadFileBytes(path, bytes) || bytes.size() < 0x40) return 0;
    uint32_t pe = 0;
    std::memcpy(&pe, bytes.data() + 0x3C, 4);
    // Six bytes must follow the offset: the signature's four and the machine's two. The explicit
    // length keeps the zeros in the signature.
    if (pe > bytes.size() - 6 || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return 0;
    uint16_t machine = 0;
    std::memcpy(&machine, bytes.data() + pe + 4, 2);
    return machine;
}

std::string ReadHostLog() {
    wchar_t base[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH * 4);
    // A result as large as the buffer or larger means that the value did not fit.
    if (n == 0 || n >= MAX_PATH * 4) return {};
    wchar_t self[MAX_PATH * 4];
    const DWORD m = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring name(self, m);
    // Without a separator npos + 1 is 0, which keeps the whole name. A program e2e_commands.exe
    // reads e2e_commands.log.
    name = name.substr(name.find_last_of(L"\\/") + 1);
    if (name.size() > 4) name.resize(name.size() - 4);  // without .exe
    std::string text;
    hostkit::ReadFileBytes(
        hostkit::Utf8(std::wstring(base, n) + L"\\REZidodora\\Logs\\" + name + L".log"), text);
    return text;
}

}  // namespace e2e
