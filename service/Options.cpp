/*
 * Turns option text into the fields of a ServiceOptions. SplitArgs cuts one string into arguments,
 * and ParseOptions walks such a list, sets the fields each option stands for and stops at the
 * first mistake with a message in error. Options that do not occur leave their fields alone, so
 * several lists can be parsed into the same object one after another, a later value replacing an
 * earlier one. After a failure the fields set so far stay changed.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>

namespace rezsvc {

std::vector<std::string> SplitArgs(const std::string& text) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false, quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only a backslash right before a quote is an escape; others are kept, so C:\dir\f needs
        // no doubling.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            current.push_back('"');
            in_arg = true;
            ++i;
        } else if (c == '"') {
            // Quotes may open and close inside a word: a"b c"d is the single argument ab cd.
            // Setting in_arg here makes "" an empty argument instead of nothing.
            quoted = !quoted;
            in_arg = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (in_arg) args.push_back(current);
            current.clear();
            in_arg = false;
        } else {
            current.push_back(c);
            in_arg = true;
        }
    }
    // An unclosed quote is no error: the rest of the text becomes the last argument.
    if (in_arg) args.push_back(current);
    return args;
}

namespace {

bool ParseMs(const std::string& text, uint32_t& value) {
    // strtoull would skip leading blanks and accept a sign, turning -1 into a huge number, so the
    // first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // errno catches what overflows 64 bits, *end a tail as in 10ms, and the last test anything
    // above 4294967295. value is written only on success.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, ServiceOptions& o, std::string& error) {
    bool positional_seen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: --trace --no-ready sets
            // trace_path to --no-ready. Moving i on keeps the loop from reading the value as an
            // option.
            out = args[++i];
            return true;
        };
        auto number = [&](uint32_t& out) {
            std::string text;
            if (!value(text)) return false;
            if (!ParseMs(text, out)) {
                // a still refers to the option, although i now stands on its value.
                error.assign("option ").append(a).append(" needs a non-negative integer, not '");
                error.append(text).append("'");
                return false;
            }
            return true;
        };
        if (a == "--trace") {
            if (!value(o.trace_path)) return false;
        } else if (a == "--ready-delay") {
            if (!number(o.ready_delay_ms)) return false;
        } else if (a == "--accept-control") {
            o.accept_control = true;
        } else if (a == "--no-ready") {
            o.withhold_ready = true;
        } else if (a == "--ready-once") {
            o.ready_once = true;
        } else if (a == "--pause-at-first-start") {
            if (!number(o.first_start_pause_ms)) return false;
        } else if (a == "--hang-after") {
            if (!number(o.hang_after_ms)) return false;
            // A flag of its own, because 0 ms is a valid time and cannot mean that the option is
            // absent.
            o.hang_after = true;
        } else if (a == "--exit-after") {
            if (!number(o.exit_after_ms)) return false;
            o.exit_after = true;
        } else if (a == "--no-admin-value") {
            o.publish_admin = false;
        } else if (a == "--admin-value") {
            if (!value(o.admin_text)) return false;
            o.admin_text_given = true;
            // Undoes an earlier --no-admin-value; of the two options the last one decides whether
            // the value is published.
            o.publish_admin = true;
        } else if (a == "--script") {
            if (!value(o.script_path)) return false;
        } else if (a == "--chunk-size") {
            if (!number(o.chunk_bytes)) return false;
            // A size of 0 would read nothing and look like the end of the source; the upper bound
            // limits the buffer each download allocates.
            if (o.chunk_bytes == 0 || o.chunk_bytes > 16u * 1024 * 1024) {
                error = "option --chunk-size needs 1 to 16777216 bytes";
                return false;
            }
        } else if (a == "--chunk-delay") {
            if (!number(o.chunk_delay_ms)) return false;
        } else if (a == "--help" || a == "-h") {
            // Parsing goes on, so a mistake after --help is still reported as an error.
            o.help = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone - is too short to count as an option and is taken as the host name.
            error = "unknown option " + a;
            return false;
        } else {
            // The adapter launches the service with the host's name as the only
            // parameter; a second one is a mistake of whoever started us.
            if (positional_seen) {
                error = "unexpected argument '" + a + "' (only the host name is taken)";
                return false;
            }
            o.host_name = a;
            positional_seen = true;
        }
    }
    return true;
}

// Written by hand: a new option in ParseOptions needs its line here, and the defaults quoted must
// follow the real ones.
const char* UsageText() {
    return "usage: REZidodora.exe [options] [host-name]\n"
           "Options are read from the environment variable REZIDODORA_SERVICE_ARGS first, then\n"
           "from the command line.\n"
           "  --trace FILE        append one JSON line per message received and sent\n"
           "  --ready-delay MS    send the ready notification MS after start (default 0)\n"
           "  --no-ready          never send the ready notification on its own\n"
           "  --ready-once        send it once, not again in answer to heartbeats\n"
           "  --pause-at-first-start MS  stop reading for MS at the first start (a busy service)\n"
           "  --hang-after MS     message handling hangs MS after start\n"
           "  --exit-after MS     exit MS after start\n"
           "  --no-admin-value    do not publish sv_download_admin_\n"
           "  --admin-value TEXT  publish TEXT as sv_download_admin_ instead of 1 or 0\n"
           "  --script FILE       play the notification script FILE\n"
           "  --chunk-size BYTES  copy downloads in chunks of BYTES (default 1048576)\n"
           "  --chunk-delay MS    pause MS after each chunk\n"
           "  --accept-control    obey the development controls 0x7E01-0x7E04\n"
           "  --help              print this text\n";
}

}  // namespace rezsvc
