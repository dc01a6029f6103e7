// The test process's children report their faults too: a critical aborts a
// child (G_DEBUG=fatal-criticals in the environment it inherits), and a child
// that ended by a crash signal fails the test that reaps it.
#pragma once

#include <string>

namespace rectest {

// Adds fatal-criticals to G_DEBUG for every child started from now on. This
// process read G_DEBUG when GLib loaded, so its own criticals stay non-fatal
// (the log capture fails the test instead). Call before any thread starts.
void make_criticals_fatal_in_children();

// Fails the running test when the wait status says that program ended by a
// crash signal (an abort from a critical, a trap, a segmentation fault), not
// by an exit or by the SIGTERM and SIGKILL that tests send. messages: what it
// wrote, when the caller kept it (a child's stderr is otherwise the test's).
void expect_no_crash(const std::string &program, int wait_status, const std::string &messages = {});

}  // namespace rectest
