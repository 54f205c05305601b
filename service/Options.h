// The service's switches, read from REZIDODORA_SERVICE_ARGS and then from its
// command line; a switch given twice takes the later value.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace rezsvc {

struct ServiceOptions {
    std::string trace_path;             // --trace FILE
    uint32_t ready_delay_ms = 0;        // --ready-delay MS
    bool withhold_ready = false;        // --no-ready
    bool ready_once = false;            // --ready-once
    uint32_t first_start_pause_ms = 0;  // --pause-at-first-start MS
    bool hang_after = false;            // --hang-after MS
    uint32_t hang_after_ms = 0;
    bool exit_after = false;  // --exit-after MS
    uint32_t exit_after_ms = 0;
    bool publish_admin = true;      // --no-admin-value
    bool admin_text_given = false;  // --admin-value TEXT
    std::string admin_text;
    std::string script_path;             // --script FILE
    uint32_t chunk_bytes = 1024 * 1024;  // --chunk-size BYTES
    uint32_t chunk_delay_ms = 0;         // --chunk-delay MS
    std::string host_name;               // the one positional parameter
    bool accept_control = false;         // --accept-control
    bool help = false;                   // --help
};

// Splits a command-line text into arguments: blanks separate, double quotes
// group (and are removed), a backslash before a double quote makes it literal.
std::vector<std::string> SplitArgs(const std::string& text);

// Applies args to options. False with a message naming the bad argument.
bool ParseOptions(const std::vector<std::string>& args, ServiceOptions& options,
                  std::string& error);

// Usage text printed by --help and after a bad argument.
const char* UsageText();

}  // namespace rezsvc
