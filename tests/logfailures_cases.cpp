// Cases for test_logfailures, one run at a time: each either logs a warning
// or critical that nothing captures (and must fail) or keeps the rule (and
// must pass). Not a test of its own.
#include <glib-object.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/log_capture.h"

namespace {

TEST(Uncaptured, Warning) { g_warning("%s", "an uncaptured warning"); }

// Not fatal here, though GLib's fatal mask would make it so.
TEST(Uncaptured, Critical) { g_critical("%s", "an uncaptured critical"); }

TEST(Uncaptured, GLibPrecondition) { g_object_unref(nullptr); }

TEST(Uncaptured, StructuredWarning) {
  g_log_structured(G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "MESSAGE", "%s", "a structured warning");
}

TEST(Uncaptured, WarningOnAnotherThread) {
  std::thread([] {
    pthread_setname_np(pthread_self(), "late-logger");
    g_warning("%s", "a warning from another thread");
  }).join();
}

// Logged while no test is current.
class SuiteTeardown : public testing::Test {
 public:
  static void TearDownTestSuite() { g_warning("%s", "a warning in a suite teardown"); }
};

TEST_F(SuiteTeardown, Passes) {}

TEST(Captured, WarningAndCritical) {
  rectest::LogCapture cap;
  g_warning("%s", "an expected warning");
  g_object_unref(nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "an expected warning"), 1u);
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_CRITICAL, "g_object_unref"), 1u);
}

TEST(Captured, LowerLevelsNeedNoCapture) {
  g_message("%s", "a message");
  g_info("%s", "an info line");
  g_debug("%s", "a debug line");
}

// The child's critical aborts it; the crash fails this case.
TEST(Child, Critical) {
  char self[PATH_MAX] = "";
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  rectest::run_program({self, "--gtest_filter=Child.CriticalInTheChild"});
}

TEST(Child, CriticalInTheChild) { g_critical("%s", "a critical in a child"); }

}  // namespace
