// A camera's stack for the site tests, and the relay that stands for its
// network link. The programs come from the test's definitions
// RECTEST_STORAGED, RECTEST_INDEXERD and RECTEST_BUS_CONFIG.
#include "support/site_camera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "support/child_exit.h"
#include "support/wait.h"

namespace rectest {
namespace {

struct SpawnSetup {
  int log_fd;
};

void spawn_setup(gpointer data) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = static_cast<SpawnSetup *>(data)->log_fd;
  dup2(fd, 1);
  dup2(fd, 2);
}

std::vector<gchar *> c_strings(const std::vector<std::string> &v) {
  std::vector<gchar *> out;
  for (const std::string &s : v) out.push_back(const_cast<gchar *>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int listen_loopback(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

// ---- Spawned ----

Spawned::~Spawned() {
  if (pid_ > 0) stop(SIGKILL);
}

bool Spawned::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &log) {
  if (pid_ > 0) return false;
  SpawnSetup setup{open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  if (setup.log_fd < 0) return false;
  std::vector<std::string> envp;
  g_auto(GStrv) current = g_get_environ();
  for (gchar **e = current; *e; ++e) envp.emplace_back(*e);
  for (const std::string &e : env) {
    const std::string key = e.substr(0, e.find('=') + 1);
    for (auto it = envp.begin(); it != envp.end();) it = it->rfind(key, 0) == 0 ? envp.erase(it) : std::next(it);
    envp.push_back(e);
  }
  std::vector<gchar *> args = c_strings(argv), envs = c_strings(envp);
  g_autoptr(GError) error = nullptr;
  const bool ok = g_spawn_async(nullptr, args.data(), envs.data(), static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), spawn_setup, &setup,
                                &pid_, &error);
  close(setup.log_fd);
  program_ = argv[0];
  log_ = log;
  if (!ok) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), error->message);
    pid_ = 0;
  }
  return ok;
}

bool Spawned::exited(int *status) {
  if (pid_ <= 0) return true;
  if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  std::string tail;
  if (g_file_get_contents(log_.c_str(), &text, &len, nullptr)) tail.assign(text, len);
  if (tail.size() > 6000) tail = tail.substr(tail.size() - 6000);
  expect_no_crash(program_, status_, tail);
  g_spawn_close_pid(pid_);
  pid_ = 0;
  if (status) *status = status_;
  return true;
}

int Spawned::stop(int signal) {
  if (pid_ <= 0) return status_;
  const GPid pid = pid_;
  kill(pid, SIGCONT);
  kill(pid, signal);
  if (!wait_for([&] { return exited(); }, std::chrono::seconds(20))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status_, 0);
    g_spawn_close_pid(pid);
    pid_ = 0;
  }
  return status_;
}

// ---- LinkRelay ----

LinkRelay::LinkRelay(const std::vector<int> &target_ports) : targets_(target_ports) {
  for (size_t i = 0; i < targets_.size(); ++i) {
    int port = 0;
    listeners_.push_back(listen_loopback(&port));
    ports_.push_back(port);
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

LinkRelay::~LinkRelay() {
  quit_ = true;
  if (wake_[1] >= 0 && write(wake_[1], "q", 1) < 0) {
  }
  thread_.join();
  for (int fd : listeners_)
    if (fd >= 0) close(fd);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

std::string LinkRelay::urls() const {
  std::string out;
  for (int port : ports_) out += (out.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
  return out;
}

// One thread relays every connection: each accepted client is paired with
// a connection to its listener's target, bytes copied both ways. While the
// link is down every pair is dropped and new clients are closed at once.
void LinkRelay::run() {
  std::map<int, int> peer;  // fd -> the other end of its pair
  auto drop = [&](int fd) {
    const int other = peer[fd];
    peer.erase(fd);
    peer.erase(other);
    close(fd);
    close(other);
  };
  while (!quit_) {
    if (!up_)
      while (!peer.empty()) drop(peer.begin()->first);
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    for (const auto &[fd, other] : peer) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int fd = fds[i].fd;
      if (i <= listeners_.size()) {
        const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int upstream = up_ ? connect_loopback(targets_[i - 1]) : -1;
        if (upstream < 0) {
          close(client);
          continue;
        }
        peer[client] = upstream;
        peer[upstream] = client;
        continue;
      }
      if (!peer.count(fd)) continue;  // dropped with its pair in this round
      char buf[65536];
      const ssize_t n = read(fd, buf, sizeof buf);
      bool ok = n > 0;
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = write(peer[fd], buf + done, static_cast<size_t>(n - done));
        ok = w > 0;
        done += w > 0 ? w : 0;
      }
      if (!ok) drop(fd);
    }
  }
  while (!peer.empty()) drop(peer.begin()->first);
}

// ---- SiteCamera ----

SiteCamera::SiteCamera(std::string dir, SiteCameraOptions options) : dir_(std::move(dir)), o_(std::move(options)) {
  if (o_.relayed) relay_ = std::make_unique<LinkRelay>(o_.nats_ports);
}

SiteCamera::~SiteCamera() {
  recorder_.stop(SIGKILL);
  indexer_.stop();
  storaged_.stop();
  bus_.stop();
}

std::vector<std::string> SiteCamera::env() const {
  return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
          "G_MESSAGES_DEBUG="};
}

bool SiteCamera::start(std::string *error) {
  for (const char *sub : {"sd", "index"}) g_mkdir_with_parents((dir_ + "/" + sub).c_str(), 0755);
  // 1. The bus, on a socket whose address the test knows beforehand.
  const std::string socket = dir_ + "/bus";
  bus_address_ = "unix:path=" + socket;
  if (!bus_.start({"dbus-daemon", "--config-file=" RECTEST_BUS_CONFIG, "--address=" + bus_address_, "--nofork"}, {},
                  dir_ + "/bus.log") ||
      !wait_for([&] { return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); }))
    return *error = o_.name + ": no bus", false;
  // 2. The storage service with one volume.
  if (!storaged_.start({RECTEST_STORAGED, std::string("--volume=") + kStorage + "=" + dir_ + "/sd", "--interval=1"},
                       env(), dir_ + "/storaged.log"))
    return *error = o_.name + ": no storage service", false;
  // 3. The indexer, publishing to the site directly or through the relay.
  if (!start_indexer()) return *error = o_.name + ": no indexer", false;
  if (!wait_for([&] { return storage_open() || indexer_.exited(); }, std::chrono::seconds(30)) || !storage_open())
    return *error = o_.name + ": the indexer did not open the storage\n" + log_tail(), false;
  return true;
}

bool SiteCamera::start_indexer() {
  std::vector<std::string> argv = {RECTEST_INDEXERD,
                                   "--state-dir",
                                   dir_ + "/index",
                                   "--site",
                                   o_.site,
                                   "--camera",
                                   o_.name,
                                   "--nats-url",
                                   relay_ ? relay_->urls() : o_.nats_urls,
                                   "--nats-stream-replicas",
                                   "3",
                                   "--nats-status-interval",
                                   "1"};
  argv.insert(argv.end(), o_.indexer_args.begin(), o_.indexer_args.end());
  return indexer_.start(argv, env(), dir_ + "/indexerd.log");
}

bool SiteCamera::storage_open() const {
  return g_file_test((dir_ + "/index/" + kStorage + ".db").c_str(), G_FILE_TEST_EXISTS);
}

void SiteCamera::kill_indexer() { indexer_.stop(SIGKILL); }

bool SiteCamera::start_recorder(const std::string &program, int recordings, int blocks, int period_ms) {
  return recorder_.start(
      {program, kStorage, std::to_string(recordings), std::to_string(blocks), std::to_string(period_ms)}, env(),
      dir_ + "/recorder.log");
}

bool SiteCamera::recorder_done(bool *ok) {
  int status = 0;
  if (!recorder_.exited(&status)) return false;
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return true;
}

bool SiteCamera::read_index(IndexRows *rows) const {
  rows->clear();
  const std::string path = dir_ + "/index/" + kStorage + ".db";
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  const std::string prefix = o_.name + "|" + kStorage + "|";
  auto text = [](sqlite3_stmt *st, int col) {
    return sqlite3_column_type(st, col) == SQLITE_NULL
               ? std::string("NULL")
               : std::string(reinterpret_cast<const char *>(sqlite3_column_text(st, col)));
  };
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  const struct {
    const char *tag, *sql;
    int columns;
  } kQueries[] = {
      {"R|", "SELECT recording_id, start_us, stop_us FROM recordings", 3},
      {"B|",
       "SELECT r.recording_id, b.block_id, b.start_us, b.stop_us, b.path, b.size FROM blocks b "
       "JOIN recordings r ON r.id = b.rec",
       6},
  };
  for (const auto &q : kQueries) {
    sqlite3_stmt *st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, q.sql, -1, &st, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row = q.tag + prefix;
      for (int c = 0; c < q.columns; ++c) row += (c ? "|" : "") + text(st, c);
      rows->push_back(row);
    }
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}

std::string SiteCamera::log_tail() const {
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents((dir_ + "/indexerd.log").c_str(), &text, &len, nullptr)) return {};
  const std::string all(text, len);
  return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

}  // namespace rectest
