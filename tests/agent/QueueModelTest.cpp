// Random sessions on the agent against the model of what a host is promised
// about its starts (tests/agent/QueueModel.h).
#include <random>

#include "AgentTestSupport.h"
#include "QueueModel.h"

class QueueModelTest : public AgentTest {};

TEST_F(QueueModelTest, RandomSessionsKeepEveryPromise) {
    constexpr int kSessions = 400;
    constexpr int kSteps = 80;
    for (int seed = 1; seed <= kSessions; ++seed) {
        Fresh();
        std::mt19937 generator(static_cast<uint32_t>(seed));
        queuemodel::Session session(
            [&](int n) { return static_cast<int>(generator() % static_cast<uint32_t>(n)); });
        const std::string failures = session.Run(kSteps);
        ASSERT_EQ(failures, "") << "seed " << seed;
    }
}
