// The system-like bus and the programs run on it as other users. The
// daemon's configuration follows Debian's system.conf in what it refuses and
// lets through, and includes the policy directory the way system.conf
// includes system.d.
#include "support/system_bus.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/private_bus.h"
#include "support/wait.h"

namespace rectest {
namespace {

// Debian's system bus, less what a test has no use for (activation,
// syslog, forking, running as messagebus). The socket is given with
// --address, the policy directory after the defaults.
constexpr char kConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
  <includedir>@POLICY_DIR@</includedir>
</busconfig>
)";

// Where the identity changes, between fork and exec: only
// async-signal-safe calls, on what the parent prepared.
struct Identity {
  const Account *as;
};

void child_setup(gpointer data) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const auto *id = static_cast<const Identity *>(data);
  if (id == nullptr) return;  // the daemon
  umask(002);
  if (id->as == nullptr) return;
  const Account &a = *id->as;
  if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) _exit(126);
}

std::vector<gchar *> c_argv(const std::vector<std::string> &argv) {
  std::vector<gchar *> out;
  for (const std::string &a : argv) out.push_back(const_cast<gchar *>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool run_quietly(const std::vector<std::string> &argv) {
  std::vector<gchar *> args = c_argv(argv);
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                    &status, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), error->message);
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

}  // namespace

bool ensure_group(const std::string &name) {
  if (getgrnam(name.c_str()) != nullptr) return true;
  return run_quietly({"groupadd", "--system", name}) || getgrnam(name.c_str()) != nullptr;
}

bool ensure_user(const std::string &name, const std::vector<std::string> &groups) {
  if (getpwnam(name.c_str()) != nullptr) return true;
  std::vector<std::string> argv = {"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                                   "--shell", "/usr/sbin/nologin"};
  // Its own group, made beforehand or now.
  if (getgrnam(name.c_str()) != nullptr)
    argv.insert(argv.end(), {"--gid", name});
  else
    argv.push_back("--user-group");
  if (!groups.empty()) {
    std::string list;
    for (const std::string &g : groups) list += (list.empty() ? "" : ",") + g;
    argv.insert(argv.end(), {"--groups", list});
  }
  argv.push_back(name);
  // Another test process may have made it meanwhile.
  return run_quietly(argv) || getpwnam(name.c_str()) != nullptr;
}

bool find_account(const std::string &name, Account *out) {
  struct passwd *pw = getpwnam(name.c_str());
  if (pw == nullptr) return false;
  out->name = name;
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  int count = 64;
  out->groups.assign(static_cast<size_t>(count), 0);
  if (getgrouplist(name.c_str(), pw->pw_gid, out->groups.data(), &count) < 0) {
    out->groups.assign(static_cast<size_t>(count), 0);
    getgrouplist(name.c_str(), pw->pw_gid, out->groups.data(), &count);
  }
  out->groups.resize(static_cast<size_t>(count));
  return true;
}

bool reachable_by_all(const std::string &path) {
  g_autofree gchar *absolute = g_canonicalize_filename(path.c_str(), nullptr);
  std::string at = absolute;
  struct stat st;
  if (stat(at.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
  while (at.size() > 1) {
    at = at.substr(0, std::max<size_t>(at.rfind('/'), 1));
    if (stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// ---- The bus ----

bool SystemBus::start(const std::string &dir, const std::string &policy_dir) {
  if (pid_ > 0) return false;
  std::string config = kConfig;
  config.replace(config.find("@POLICY_DIR@"), strlen("@POLICY_DIR@"), policy_dir);
  const std::string config_path = dir + "/system.conf";
  const std::string socket_path = dir + "/system_bus_socket";
  if (!g_file_set_contents(config_path.c_str(), config.c_str(), -1, nullptr)) return false;
  // Every user reaches the socket: the directory is open to all, and the
  // daemon makes the socket with umask 0.
  g_chmod(dir.c_str(), 0755);
  g_autofree gchar *daemon = g_find_program_in_path("dbus-daemon");
  if (daemon == nullptr) {
    std::fprintf(stderr, "system bus: dbus-daemon not found\n");
    return false;
  }
  const std::string config_arg = "--config-file=" + config_path;
  const std::string address_arg = "--address=unix:path=" + socket_path;
  const gchar *argv[] = {daemon, config_arg.c_str(), address_arg.c_str(), "--nofork", "--nopidfile",
                         "--print-address=1", nullptr};
  const mode_t old_mask = umask(0);
  gint out_fd = -1;
  g_autoptr(GError) error = nullptr;
  const bool spawned = g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                                G_SPAWN_DO_NOT_REAP_CHILD, child_setup, nullptr, &pid_, nullptr,
                                                &out_fd, nullptr, &error);
  umask(old_mask);
  if (!spawned) {
    std::fprintf(stderr, "system bus: %s\n", error->message);
    pid_ = 0;
    return false;
  }
  if (read_printed_address(out_fd).empty()) {
    std::fprintf(stderr, "system bus: dbus-daemon printed no address\n");
    stop();
    return false;
  }
  address_ = "unix:path=" + socket_path;
  return true;
}

void SystemBus::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  g_spawn_close_pid(pid_);
  pid_ = 0;
}

// ---- Programs as other users ----

bool UserProcess::start(const Account *as, const std::string &bus_address, const std::vector<std::string> &argv) {
  if (pid_ > 0) return false;
  gchar **env = g_get_environ();
  env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), TRUE);
  env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), TRUE);
  // Another user cannot read this process's home.
  if (as != nullptr) env = g_environ_setenv(env, "HOME", "/nonexistent", TRUE);
  std::vector<gchar *> args = c_argv(argv);
  Identity identity{as};
  g_autoptr(GError) error = nullptr;
  const bool spawned = g_spawn_async_with_pipes(nullptr, args.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, child_setup,
                                                &identity, &pid_, nullptr, &out_fd_, nullptr, &error);
  g_strfreev(env);
  if (!spawned) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), error->message);
    pid_ = 0;
    return false;
  }
  buffer_.clear();
  ended_ = false;
  return true;
}

// Reads what is there, waiting at most until deadline; false once nothing
// more will come (end of output or deadline).
bool UserProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_ || out_fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  struct pollfd p = {out_fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char chunk[4096];
  const ssize_t n = read(out_fd_, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool UserProcess::read_line(std::string *line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

RunResult UserProcess::finish(std::chrono::milliseconds timeout) {
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  r.out = std::move(buffer_);
  buffer_.clear();
  if (pid_ > 0) {
    int status = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool exited =
        wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::max(left, std::chrono::milliseconds(1)));
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    g_spawn_close_pid(pid_);
    pid_ = 0;
    r.status = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return r;
}

void UserProcess::stop() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  finish();
}

RunResult run_as(const Account *as, const std::string &bus_address, const std::vector<std::string> &argv,
                 std::chrono::milliseconds timeout) {
  UserProcess p;
  if (!p.start(as, bus_address, argv)) return RunResult{};
  return p.finish(timeout);
}

}  // namespace rectest
