// The main of the end-to-end programs that link the adapter: every service
// process is killed before the tests and after them, and the adapter is
// disconnected first at the end, so that its supervisor relaunches nothing.
#include "E2eSupport.h"
#include "REZidodoraAdapter.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new e2e::ServiceReaper([] { QVAP_UnInitialize("e2e"); }));
    return RUN_ALL_TESTS();
}
