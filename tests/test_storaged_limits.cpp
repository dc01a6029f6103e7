// recindexer-storaged's thresholds read with bounds: every value that is no
// size or no percentage from 0 to 100 is refused at start (exit 2), from a
// flag or from the configuration file, and the accepted ones report full
// exactly when the threshold says so.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/storaged_calls.h"
#include "support/wait.h"

namespace {

using rectest::ChildProcess;
using rectest::RunResult;
using rectest::ScratchDir;

struct Threshold {
  const char *key;  // min-free or min-free-percent
  const char *value;
};

// The service with the threshold from a flag or from a configuration file.
std::vector<std::string> service_args(const ScratchDir &s, const Threshold &t, bool from_config) {
  const std::string dir = s.file("disk");
  g_mkdir_with_parents(dir.c_str(), 0755);
  if (!from_config) {
    std::vector<std::string> args = {RECTEST_STORAGED, "--volume=SD=" + dir, std::string("--") + t.key + "=" + t.value};
    // The other threshold stays out of the way.
    args.push_back(std::string(t.key) == "min-free" ? "--min-free-percent=0" : "--min-free=0");
    return args;
  }
  s.write("storaged.conf", std::string("[SD]\npath=") + dir + "\n" +
                               (std::string(t.key) == "min-free" ? "min-free-percent=0\n" : "min-free=0\n") + t.key +
                               "=" + t.value + "\n");
  return {RECTEST_STORAGED, "--config=" + s.file("storaged.conf")};
}

TEST(StoragedLimitsTest, AThresholdOutOfBoundsIsRefusedAtStart) {
  const Threshold bad[] = {
      // -1 once read as 2^64 - 1: a storage with plenty of room was full.
      {"min-free", "-1"}, {"min-free", "-1G"}, {"min-free", "+5"}, {"min-free", "5 M"},
      {"min-free", "0x10"}, {"min-free", ""}, {"min-free", "M"}, {"min-free", "18446744073709551616"},
      {"min-free", "99999999999999999999999"}, {"min-free", "16777216T"}, {"min-free", "17179869184G"},
      {"min-free", "5MX"}, {"min-free", "1.5G"},
      {"min-free-percent", "-0.5"}, {"min-free-percent", "100.01"}, {"min-free-percent", "nan"},
      {"min-free-percent", "inf"}, {"min-free-percent", "-inf"}, {"min-free-percent", "1e400"},
      {"min-free-percent", "50%"}, {"min-free-percent", "abc"}, {"min-free-percent", ""},
  };
  for (const Threshold &t : bad) {
    for (const bool from_config : {false, true}) {
      SCOPED_TRACE(std::string(t.key) + "=“" + t.value + "”" + (from_config ? " in the configuration" : " as a flag"));
      ScratchDir s;
      std::vector<std::string> argv = service_args(s, t, from_config);
      // An accepted value would start the service: the deadline ends it.
      argv.insert(argv.begin(), {"/usr/bin/timeout", "20"});
      const RunResult r = rectest::run_program(argv);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(t.key), std::string::npos) << r.err;
    }
  }
}

TEST(StoragedLimitsTest, AnAcceptedThresholdReportsFullExactlyWhenItSaysSo) {
  struct Case {
    Threshold threshold;
    const char *full;
  } const cases[] = {
      {{"min-free", "0"}, "No"},
      {{"min-free", "1K"}, "No"},
      {{"min-free", "1KiB"}, "No"},
      {{"min-free", "1kb"}, "No"},
      {{"min-free", "18446744073709551615"}, "Yes"},
      {{"min-free", "16777215T"}, "Yes"},
      {{"min-free-percent", "0"}, "No"},
      {{"min-free-percent", "0.0001"}, "No"},
      {{"min-free-percent", "100"}, "Yes"},
  };
  for (const Case &c : cases) {
    for (const bool from_config : {false, true}) {
      SCOPED_TRACE(std::string(c.threshold.key) + "=" + c.threshold.value + (from_config ? " in the configuration" : ""));
      ScratchDir s;
      ChildProcess service;
      ASSERT_TRUE(service.start(service_args(s, c.threshold, from_config)));
      std::string full;
      EXPECT_TRUE(rectest::wait_for([&] {
        full = rectest::storaged_key_of(nullptr, "SD", "DiskFull");
        return !full.empty();
      }));
      EXPECT_EQ(full, c.full);
      EXPECT_EQ(service.stop(), 0);
    }
  }
}

}  // namespace
