// The test's PostgreSQL server. As root, initdb and postgres run as the
// "postgres" user (made here when the package did not make it), which owns
// the scratch directory; as anyone else, as that user. It listens on
// 127.0.0.1 only, with no Unix socket, and dies with the test process.
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/child_exit.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace rectest {
namespace {

constexpr const char *kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char *kUser = "postgres";

// Who the server runs as: the uid and gid to switch to (root only), and
// where its output goes.
struct Identity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const char *log = nullptr;  // opened in the child, appended to
};

// In the child before exec: the server's user, its output, then the death
// signal (a change of user clears it, so it comes last).
void child_setup(gpointer data) {
  const Identity *id = static_cast<const Identity *>(data);
  if (id->log != nullptr) {
    int fd = open(id->log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
  }
  if (id->switch_user) {
    if (setgroups(0, nullptr) != 0 || setgid(id->gid) != 0 || setuid(id->uid) != 0) _exit(127);
  }
  // An immediate shutdown when the test process dies: nothing waits for it.
  prctl(PR_SET_PDEATHSIG, SIGQUIT);
}

// The server's user as root; makes it when it is missing.
bool server_identity(Identity *id, std::string *error) {
  if (geteuid() != 0) return true;
  struct passwd *pw = getpwnam(kUser);
  if (pw == nullptr) {
    gint status = 0;
    const gchar *argv[] = {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kUser,
                           nullptr};
    g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                 nullptr, &status, nullptr);
    pw = getpwnam(kUser);
  }
  if (pw == nullptr) {
    *error = "no user \"postgres\" to run the server as";
    return false;
  }
  id->switch_user = true;
  id->uid = pw->pw_uid;
  id->gid = pw->pw_gid;
  return true;
}

// A loopback port that nothing listens on now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::vector<gchar *> c_argv(const std::vector<std::string> &argv) {
  std::vector<gchar *> out;
  for (const std::string &a : argv) out.push_back(const_cast<gchar *>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string quote_conninfo(const std::string &v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

PgServer::~PgServer() {
  if (pid_ > 0) signal_and_reap(SIGQUIT, std::chrono::seconds(10));
  if (!dir_.empty()) remove_tree(dir_);
}

bool PgServer::available() {
  for (const char *prog : {"initdb", "postgres"}) {
    const std::string path = std::string(kBinDir) + "/" + prog;
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return false;
  }
  return true;
}

std::string PgServer::conninfo(const std::string &dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + quote_conninfo(dbname) +
         " password=" + quote_conninfo(password_) + " connect_timeout=5";
}

bool PgServer::make_cluster(std::string *error) {
  Identity id;
  if (!server_identity(&id, error)) return false;
  g_autofree gchar *dir = g_dir_make_tmp("recindexer-pg-XXXXXX", nullptr);
  if (dir == nullptr) {
    *error = "cannot make a scratch directory";
    return false;
  }
  dir_ = dir;
  g_autofree gchar *secret = g_uuid_string_random();
  password_ = secret;
  const std::string pwfile = dir_ + "/superuser.pw";
  if (!g_file_set_contents(pwfile.c_str(), password_.c_str(), -1, nullptr) || g_chmod(pwfile.c_str(), 0600) != 0 ||
      (id.switch_user && (chown(dir_.c_str(), id.uid, id.gid) != 0 || chown(pwfile.c_str(), id.uid, id.gid) != 0))) {
    *error = "cannot prepare " + dir_;
    return false;
  }
  const std::string log = dir_ + "/initdb.log";
  id.log = log.c_str();
  std::vector<std::string> argv = {std::string(kBinDir) + "/initdb", "-D", dir_ + "/data", "-U", "postgres",
                                   "--pwfile=" + pwfile, "--auth-local=scram-sha-256",
                                   "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"};
  std::vector<gchar *> args = c_argv(argv);
  gint status = 0;
  g_autoptr(GError) err = nullptr;
  if (!g_spawn_sync(dir_.c_str(), args.data(), nullptr, G_SPAWN_DEFAULT, child_setup, &id, nullptr, nullptr,
                    &status, &err)) {
    *error = std::string("cannot run initdb: ") + err->message;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    g_autofree gchar *text = nullptr;
    g_file_get_contents(log.c_str(), &text, nullptr, nullptr);
    *error = std::string("initdb failed: ") + (text ? text : "");
    return false;
  }
  return true;
}

bool PgServer::launch(std::string *error) {
  Identity id;
  if (!server_identity(&id, error)) return false;
  const std::string log = dir_ + "/server.log";
  id.log = log.c_str();
  // Loopback TCP only; fsync off since the machine does not crash in a
  // test (a killed server loses nothing that was committed).
  std::vector<std::string> argv = {std::string(kBinDir) + "/postgres", "-D", dir_ + "/data",
                                   "-p", std::to_string(port_),
                                   "-c", "listen_addresses=127.0.0.1",
                                   "-c", "unix_socket_directories=",
                                   "-c", "fsync=off",
                                   "-c", "max_connections=60",
                                   "-c", "shared_buffers=16MB"};
  std::vector<gchar *> args = c_argv(argv);
  g_autoptr(GError) err = nullptr;
  if (!g_spawn_async(dir_.c_str(), args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, child_setup, &id, &pid_,
                     &err)) {
    *error = std::string("cannot start postgres: ") + err->message;
    pid_ = 0;
    return false;
  }
  return true;
}

bool PgServer::wait_ready(std::chrono::milliseconds timeout, std::string *error) {
  const std::string info = conninfo();
  bool died = false;
  bool ready = wait_for(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          g_spawn_close_pid(pid_);
          pid_ = 0;
          died = true;
          return true;
        }
        return PQping(info.c_str()) == PQPING_OK;
      },
      timeout);
  if (ready && !died) return true;
  g_autofree gchar *text = nullptr;
  g_file_get_contents((dir_ + "/server.log").c_str(), &text, nullptr, nullptr);
  *error = std::string(died ? "postgres exited: " : "postgres did not get ready: ") + (text ? text : "");
  return false;
}

bool PgServer::start(std::string *error, std::chrono::milliseconds timeout) {
  if (pid_ > 0) return true;
  if (dir_.empty() && !make_cluster(error)) return false;
  // A port taken between the choice and the bind: a few more tries.
  const bool fixed_port = port_ != 0;
  for (int attempt = 0; attempt < (fixed_port ? 1 : 5); ++attempt) {
    if (!fixed_port) port_ = free_port();
    if (launch(error) && wait_ready(timeout, error)) return true;
    if (pid_ > 0) signal_and_reap(SIGQUIT, std::chrono::seconds(10));
  }
  return false;
}

bool PgServer::signal_and_reap(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  kill(pid_, sig);
  int status = 0;
  if (!wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  g_spawn_close_pid(pid_);
  pid_ = 0;
  return true;
}

bool PgServer::stop(std::chrono::milliseconds timeout) { return signal_and_reap(SIGINT, timeout); }

bool PgServer::crash() { return signal_and_reap(SIGQUIT, std::chrono::seconds(10)); }

bool PgServer::restart(std::string *error) {
  stop();
  return start(error);
}

bool PgServer::exec(const std::string &sql, std::string *out, std::string *error, const std::string &dbname) const {
  PGconn *conn = PQconnectdb(conninfo(dbname).c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (!ok && error != nullptr) *error = PQerrorMessage(conn);
  if (ok) {
    PGresult *res = PQexec(conn, sql.c_str());
    const ExecStatusType st = PQresultStatus(res);
    ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!ok && error != nullptr) *error = PQresultErrorMessage(res);
    if (ok && out != nullptr) {
      out->clear();
      for (int r = 0; r < PQntuples(res); ++r) {
        for (int c = 0; c < PQnfields(res); ++c) {
          if (c > 0) *out += '|';
          *out += PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c);
        }
        *out += '\n';
      }
    }
    PQclear(res);
  }
  PQfinish(conn);
  return ok;
}

}  // namespace rectest
