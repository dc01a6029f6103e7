// Children of the test process: a death signal ties them to it, they are
// always reaped by their own pid, and a crash seen at the reaping fails the
// test.
#include "support/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/child_exit.h"
#include "support/wait.h"

namespace rectest {
namespace {

// Starts programs as children and collects their exit status, either in the background or to their
// end with the output captured. Both ways turn the arguments into a C array and run this hook in
// the child before the program is executed, so the kernel sends it SIGTERM when its parent dies. A
// positive pid_ marks a background child not yet reaped, and stop() resets it to 0.
void child_setup(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// The pointers lead into argv's strings, so argv must outlive the result; the last NULL ends the
// list.
std::vector<gchar *> c_argv(const std::vector<std::string> &argv) {
  std::vector<gchar *> out;
  for (const std::string &a : argv) out.push_back(const_cast<gchar *>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string> &argv) {
  if (pid_ > 0) return false;
  g_autoptr(GError) error = nullptr;
  std::vector<gchar *> args = c_argv(argv);
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, child_setup, nullptr, &pid_,
                     &error)) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), error->message);
    pid_ = 0;
    return false;
  }
  program_ = argv[0];
  return true;
}

int ChildProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  bool exited = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  expect_no_crash(program_, status);
  g_spawn_close_pid(pid_);
  pid_ = 0;
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult run_program(const std::vector<std::string> &argv) {
  RunResult r;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint wait_status = 0;
  std::vector<gchar *> args = c_argv(argv);
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, child_setup, nullptr, &out, &err,
                    &wait_status, &error)) {
    r.err = error->message;
    return r;
  }
  r.out = out != nullptr ? out : "";
  r.err = err != nullptr ? err : "";
  expect_no_crash(argv[0], wait_status, r.err);
  r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return r;
}

}  // namespace rectest
