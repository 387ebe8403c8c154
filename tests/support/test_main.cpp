// The main function of the test programs: every test process runs on the simulated clock
// unless its file asks for the real one (test_support.h, onRealClock), and so do the
// processes it starts and the library's copies it loads (in builds with RMSPI_TEST_CLOCK).
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    rmspi::test::useSimulatedClock();
    return RUN_ALL_TESTS();
}
