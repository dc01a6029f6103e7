// Starts one dbus-daemon per test process on a socket in a fresh temporary
// directory and points the system (and session) bus addresses at it, so no
// test ever reaches the machine's own buses. The socket has a fixed name in
// that directory, so the daemon can be killed and started again on the same
// address, the way a camera's bus restarts.
#include "support/private_bus.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace rectest {
namespace {

GPid daemon_pid = 0;
std::string bus_dir;
std::string socket_path;
std::string bus_address;

// The daemon dies with the test process, even when the test crashes.
void child_setup(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// Starts the daemon on socket_path and waits until it listens.
bool spawn_daemon() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *daemon = g_find_program_in_path("dbus-daemon");
  if (!daemon) {
    std::fprintf(stderr, "private bus: dbus-daemon not found\n");
    return false;
  }
  // A socket left behind would make the daemon refuse the address.
  g_unlink(socket_path.c_str());
  g_autofree gchar *config = g_strdup_printf("--config-file=%s", RECTEST_DBUS_CONFIG);
  g_autofree gchar *address = g_strdup_printf("--address=unix:path=%s", socket_path.c_str());
  const gchar *argv[] = {daemon, config, address, "--nofork", "--nopidfile", "--print-address=1", nullptr};
  gint out_fd = -1;
  // Not double-forked: the death signal is tied to this process, and the pid
  // is the daemon's own.
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                child_setup, nullptr, &daemon_pid, nullptr, &out_fd, nullptr, &error)) {
    std::fprintf(stderr, "private bus: %s\n", error->message);
    return false;
  }
  if (read_printed_address(out_fd).empty()) {
    std::fprintf(stderr, "private bus: dbus-daemon printed no address\n");
    private_bus_kill();
    return false;
  }
  return true;
}

}  // namespace

std::string read_printed_address(int out_fd) {
  std::string line;
  char c;
  while (read(out_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_fd);
  return line;
}

GDBusConnection *private_bus_connect(GError **error) {
  return g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

bool private_bus_start() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp("recindexer-bus-XXXXXX", &error);
  if (!dir) {
    std::fprintf(stderr, "private bus: %s\n", error->message);
    return false;
  }
  bus_dir = dir;
  g_autofree gchar *path = g_build_filename(dir, "system_bus_socket", nullptr);
  socket_path = path;
  if (!spawn_daemon()) {
    private_bus_stop();
    return false;
  }
  // No guid: clients accept whichever daemon listens there now.
  bus_address = "unix:path=" + socket_path;
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), TRUE);
  return true;
}

bool private_bus_kill() {
  if (daemon_pid <= 0) return false;
  kill(daemon_pid, SIGTERM);
  int status = 0;
  waitpid(daemon_pid, &status, 0);
  g_spawn_close_pid(daemon_pid);
  daemon_pid = 0;
  return true;
}

bool private_bus_revive() {
  if (daemon_pid > 0 || socket_path.empty()) return false;
  return spawn_daemon();
}

void private_bus_stop() {
  private_bus_kill();
  if (!bus_dir.empty()) {
    // Only the daemon's socket lives here.
    if (GDir *d = g_dir_open(bus_dir.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(d)) {
        g_autofree gchar *path = g_build_filename(bus_dir.c_str(), name, nullptr);
        g_unlink(path);
      }
      g_dir_close(d);
    }
    g_rmdir(bus_dir.c_str());
    bus_dir.clear();
  }
}

const std::string &private_bus_address() { return bus_address; }

}  // namespace rectest
