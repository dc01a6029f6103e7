// A warning or critical that no log capture records fails the test that
// logged it, without ending the process; a captured one, and lower levels,
// do not. A child's critical aborts the child and fails the test that
// reaps it. Each row runs one case of logfailures_cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

struct Row {
  const char *filter;
  int status;                           // the cases binary's exit status
  std::vector<std::string> fragments;  // in its output
};

const Row kRows[] = {
    {"Uncaptured.Warning", 1,
     {"uncaptured WARNING \"an uncaptured warning\" on thread \"logfailures_cas\" in Uncaptured.Warning",
      "[  FAILED  ] Uncaptured.Warning"}},
    {"Uncaptured.Critical", 1,
     {"uncaptured CRITICAL \"an uncaptured critical\"", "[  FAILED  ] Uncaptured.Critical"}},
    {"Uncaptured.GLibPrecondition", 1,
     {"uncaptured CRITICAL (GLib-GObject) \"g_object_unref: assertion", "[  FAILED  ] Uncaptured.GLibPrecondition"}},
    {"Uncaptured.StructuredWarning", 1,
     {"uncaptured WARNING \"a structured warning\"", "[  FAILED  ] Uncaptured.StructuredWarning"}},
    {"Uncaptured.WarningOnAnotherThread", 1,
     {"\"a warning from another thread\" on thread \"late-logger\" in Uncaptured.WarningOnAnotherThread",
      "[  FAILED  ] Uncaptured.WarningOnAnotherThread"}},
    {"SuiteTeardown.*", 1, {"\"a warning in a suite teardown\" on thread \"logfailures_cas\" between tests"}},
    {"Captured.*", 0, {"[  PASSED  ] 2 tests"}},
    {"Child.Critical", 1, {"crashed with signal 5", "[  FAILED  ] Child.Critical"}},
};

TEST(LogFailures, UncapturedWarningsAndCriticalsFailTheirTest) {
  for (const Row &row : kRows) {
    // The cases binary's own criticals must not abort it: no fatal-criticals
    // from this process's environment.
    const rectest::RunResult r = rectest::run_program(
        {"/usr/bin/env", "-u", "G_DEBUG", RECTEST_LOGFAILURES_CASES, std::string("--gtest_filter=") + row.filter});
    const std::string output = r.out + r.err;
    EXPECT_EQ(r.status, row.status) << row.filter << "\n" << output;
    for (const std::string &fragment : row.fragments)
      EXPECT_NE(output.find(fragment), std::string::npos) << row.filter << ": no \"" << fragment << "\" in\n"
                                                          << output;
  }
}

}  // namespace
