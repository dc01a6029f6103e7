// Entry point of every test binary: a private message bus for the process,
// the log capture handler, then GoogleTest.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/private_bus.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  rectest::install_log_capture();
  // Listing the tests needs no bus; everything else gets one before any
  // thread or bus connection exists.
  const bool listing = GTEST_FLAG_GET(list_tests);
  if (!listing && !rectest::private_bus_start()) return 1;
  const int rc = RUN_ALL_TESTS();
  if (!listing) rectest::private_bus_stop();
  return rc;
}
