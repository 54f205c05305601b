// Follows the reference service's trace file as it grows: every service
// process appends to the same file, so one reader that keeps its offset sees
// each line once, in the order it was written.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace soak {

class TraceTail {
public:
    explicit TraceTail(std::string path) : path_(std::move(path)) {}
    // Hands each complete line written since the last call to on_line
    // (without its newline); returns how many there were.
    size_t Poll(const std::function<void(const std::string&)>& on_line);

private:
    std::string path_;
    uint64_t offset_ = 0;
    std::string partial_;  // the start of a line whose newline is not written yet
};

}  // namespace soak
