// Programs of the project run as child processes on the private bus: the
// reference services and the recindexer tool.
#pragma once

#include <glib.h>

#include <chrono>
#include <string>
#include <vector>

namespace rectest {

// A long-running child (a service). It dies with the test process; stop()
// sends SIGTERM and reaps it, failing the test when it had crashed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Starts argv[0] with the rest as arguments; false when it cannot start.
  bool start(const std::vector<std::string> &argv);
  // SIGTERM, then waits (with a deadline, SIGKILL after it) for the exit;
  // returns the exit status, -1 when it did not exit by itself.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running() const { return pid_ > 0; }
  GPid pid() const { return pid_; }

 private:
  GPid pid_ = 0;
  std::string program_;  // argv[0], for failure messages
};

// The result of a program run to its end.
struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv to its end, optionally feeding nothing on stdin. A crash fails
// the test.
RunResult run_program(const std::vector<std::string> &argv);

}  // namespace rectest
