// The soak's results: one Phase per campaign, its failures as said and its
// summary line, and the small formatting helpers the phases share.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t);
uint64_t MicrosSince(Clock::time_point t);
double UsToMs(uint64_t us);

struct Phase {
    explicit Phase(const char* n) : name(n) {}
    std::string name, line;
    bool ran = false;
    int failures = 0;
    std::vector<std::string> first;  // the first few failures, as said
    void Fail(const std::string& what);
};

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A progress line of a long phase.
void Progress(const char* phase, uint64_t done, uint64_t total, Clock::time_point start);

// Median and maximum of durations in seconds.
std::string Spread(std::vector<double> v);

}  // namespace soak
