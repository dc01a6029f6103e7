// Children's criticals made fatal, and crash signals seen at the reaping.
#include "support/child_exit.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

namespace rectest {

void make_criticals_fatal_in_children() {
  const gchar *debug = g_getenv("G_DEBUG");
  const std::string value =
      debug && *debug ? std::string(debug) + ",fatal-criticals" : std::string("fatal-criticals");
  g_setenv("G_DEBUG", value.c_str(), TRUE);
}

void expect_no_crash(const std::string &program, int wait_status, const std::string &messages) {
  if (!WIFSIGNALED(wait_status)) return;
  const int signal_number = WTERMSIG(wait_status);
  // A critical under fatal-criticals ends in G_BREAKPOINT (SIGTRAP).
  constexpr int kCrashSignals[] = {SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS};
  for (int crash : kCrashSignals)
    if (signal_number == crash)
      ADD_FAILURE() << program << " crashed with signal " << signal_number << " (" << strsignal(signal_number)
                    << "), as a critical makes it do" << (messages.empty() ? "" : "; it wrote:\n" + messages);
}

}  // namespace rectest
