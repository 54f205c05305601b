// The reference service as the soak sees it: through its trace file (ready
// notifications, the posts that arrived) and its running processes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SoakReport.h"
#include "TraceTail.h"

namespace soak {

class Service {
public:
    explicit Service(const std::string& trace) : tail_(trace) {}

    void Drain();
    uint64_t Readies() const { return readies_; }

    // Waits until exactly one service process runs and a ready notification
    // was traced after the first `after` ones; *pid is that process.
    bool WaitSteady(uint64_t after, uint32_t* pid, size_t* count = nullptr);

    // The posts campaign: which numbers were refused by the host call, and
    // what arrived.
    void ExpectPosts(uint32_t n);
    void Refused(uint32_t i) { refused_[i] = true; }
    uint64_t Arrived() const { return arrived_; }
    uint64_t Foreign() const { return foreign_; }
    uint64_t Disorder() const { return disorder_; }
    uint64_t Finals() const { return finals_; }

private:
    void OnLine(const std::string& l);

    TraceTail tail_;
    uint64_t readies_ = 0, finals_ = 0;
    std::vector<bool> refused_;
    uint64_t arrived_ = 0, foreign_ = 0, disorder_ = 0, last_ = 0;
    bool have_last_ = false;
};

// Every phase begins with one ready service, whatever the phase before left.
bool BeginSteady(Service& svc, uint32_t& pid, Phase& p);

// After a step that ends the service: one new ready service (a ready
// notification after the first `before` ones), *next its process; false, and
// a failure of `step`, when none comes within kWaitMs.
bool WaitNewSteady(Service& svc, uint64_t before, const std::string& step, Phase& p,
                   uint32_t* next);

}  // namespace soak
