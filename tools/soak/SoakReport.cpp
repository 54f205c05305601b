#include "SoakReport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace soak {

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

uint64_t MicrosSince(Clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

double UsToMs(uint64_t us) { return static_cast<double>(us) / 1000.0; }

void Phase::Fail(const std::string& what) {
    if (failures++ < 5) first.push_back(what);
    std::printf("  %s: FAILED %s\n", name.c_str(), what.c_str());
    std::fflush(stdout);
}

std::string Fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

void Progress(const char* phase, uint64_t done, uint64_t total, Clock::time_point start) {
    std::printf("  %s %llu/%llu (%.0f s)\n", phase, static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total), SecondsSince(start));
    std::fflush(stdout);
}

std::string Spread(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    return Fmt("median %.2f s, max %.2f s", v[v.size() / 2], v.back());
}

}  // namespace soak
