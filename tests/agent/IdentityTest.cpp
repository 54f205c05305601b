// Who the agent tells the channel the service is: the configured path, and
// the process it launched last, before its endpoint opens and after every
// launch (the channel then believes no other endpoint of the service's name).
#include "AgentTestSupport.h"

namespace {

class IdentityTest : public AgentTest {};

fake::RequiredPeer Last() {
    const std::vector<fake::RequiredPeer> peers = fake::RequiredPeers();
    return peers.empty() ? fake::RequiredPeer{L"", L"", 0, -1} : peers.back();
}

TEST_F(IdentityTest, TheServiceIsItsPathAndTheProcessLaunchedBeforeTheEndpointOpens) {
    fake::SetLaunchedPid(4321);
    ASSERT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, true));  // launches it
    const std::vector<fake::RequiredPeer> peers = fake::RequiredPeers();
    ASSERT_FALSE(peers.empty());
    for (const fake::RequiredPeer& p : peers) {
        EXPECT_EQ(p.name, rez::kServiceEndpoint);
        EXPECT_EQ(p.image_path, kServicePathW);
    }
    EXPECT_EQ(peers.back().pid, 4321u) << "the launched process";
    // The endpoint opened after the service was required: nothing it heard
    // before was believed on a record alone.
    bool before_endpoint = false;
    for (const fake::RequiredPeer& p : peers)
        before_endpoint |= p.endpoints_before == 0 && p.pid == 4321u;
    EXPECT_TRUE(before_endpoint);
    EXPECT_EQ(fake::EndpointsCreated(), 1);
}

TEST_F(IdentityTest, ARelaunchAndANewPathAreRequiredAtOnce) {
    fake::SetLaunchedPid(100);
    ASSERT_TRUE(QVAP_Initialize("t", kServicePath, RecordRestart, true));
    ASSERT_EQ(Last().pid, 100u);
    // The service vanishes: the supervisor's relaunch is the one believed.
    fake::Reset();
    fake::SetLaunchedPid(200);
    fake::SetServiceRegistered(false);
    Agent().SuperviseService();
    ASSERT_EQ(fake::RunCalls().size(), 1u);
    EXPECT_EQ(Last().pid, 200u);
    EXPECT_EQ(Last().image_path, kServicePathW);
    // Another path from the host: required with the launched process kept.
    EXPECT_TRUE(QVAP_Initialize("t", "D:\\other\\REZidodora.exe", RecordRestart, false));
    EXPECT_EQ(Last().image_path, L"D:\\other\\REZidodora.exe");
    EXPECT_EQ(Last().pid, 200u);
}

}  // namespace
