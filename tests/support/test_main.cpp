// Entry point of every test binary: a private message bus for the process,
// the log capture handler, then GoogleTest. A warning, critical or error that
// no log capture recorded fails the test that ran when it came (or the next
// one to end, or the run), with its text; the process goes on, and children
// abort on their criticals.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/child_exit.h"
#include "support/log_capture.h"
#include "support/private_bus.h"

namespace {

// Fails the current test, or the suite or run when no test is current, with
// each uncaptured message kept so far; false when there was none.
bool fail_with_uncaptured() {
  const std::vector<rectest::UncapturedLog> logs = rectest::take_uncaptured();
  for (const rectest::UncapturedLog &log : logs) ADD_FAILURE() << rectest::describe(log);
  return !logs.empty();
}

// GoogleTest calls OnTestEnd before the test's result is printed and the
// test stops being current, after the fixture's teardown.
class UncapturedLogListener : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo &) override { fail_with_uncaptured(); }
  void OnTestSuiteEnd(const testing::TestSuite &) override { fail_with_uncaptured(); }
  void OnTestIterationEnd(const testing::UnitTest &, int) override { fail_with_uncaptured(); }
};

// What came after the last test (the bus's stop included) fails the exit code.
int fail_with_late_uncaptured(int rc) {
  const std::vector<rectest::UncapturedLog> logs = rectest::take_uncaptured();
  for (const rectest::UncapturedLog &log : logs) std::fprintf(stderr, "FAILED: %s\n", rectest::describe(log).c_str());
  return logs.empty() ? rc : 1;
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  rectest::install_log_capture();
  testing::UnitTest::GetInstance()->listeners().Append(new UncapturedLogListener);
  rectest::make_criticals_fatal_in_children();
  // Listing the tests needs no bus; everything else gets one before any
  // thread or bus connection exists.
  const bool listing = GTEST_FLAG_GET(list_tests);
  if (!listing && !rectest::private_bus_start()) return 1;
  int rc = RUN_ALL_TESTS();
  if (!listing) rectest::private_bus_stop();
  return fail_with_late_uncaptured(rc);
}
