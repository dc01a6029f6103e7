// A camera of a site test, each a real stack of its own: a private
// dbus-daemon, the storage service on a scratch volume, the indexer service
// publishing its outbox to the site's NATS cluster, and a recorder through
// the library (one process, the library being one per process). Its index
// is read from its databases, read-only.
//
// A camera's network link to the site can be cut: its indexer then reaches
// the NATS nodes only through a loopback relay of the test's own, which
// while the link is down drops every connection and closes new ones at
// once, as a proxy or balancer in front of the site does when its far side
// is gone.
#pragma once

#include <glib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rectest {

// A child process with its own environment and its output in a log file,
// reaped by its own pid.
class Spawned {
 public:
  Spawned() = default;
  ~Spawned();  // SIGKILL and reap
  Spawned(const Spawned &) = delete;
  Spawned &operator=(const Spawned &) = delete;

  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log);
  // SIGTERM (or the given signal) and reap within the deadline, SIGKILL
  // after it; the wait status.
  int stop(int signal = 15);
  // Reaped when it exited by itself; true then (its status in *status).
  bool exited(int *status = nullptr);
  bool running() const { return pid_ > 0; }
  GPid pid() const { return pid_; }

 private:
  GPid pid_ = 0;
  int status_ = 0;
  std::string program_, log_;  // for the failure of a crash
};

// A TCP relay on loopback to a set of ports (one listener each), with a
// switch that drops every relayed connection and refuses new ones.
class LinkRelay {
 public:
  explicit LinkRelay(const std::vector<int> &target_ports);
  ~LinkRelay();
  LinkRelay(const LinkRelay &) = delete;
  LinkRelay &operator=(const LinkRelay &) = delete;

  // The relay's URL of every target, comma-separated, for a client.
  std::string urls() const;
  void set_up(bool up) { up_ = up; }
  bool up() const { return up_; }

 private:
  void run();

  std::vector<int> targets_;
  std::vector<int> listeners_;  // fds, one per target
  std::vector<int> ports_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> up_{true};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

struct SiteCameraOptions {
  std::string name;           // the camera's name at the site
  std::string site;
  std::string nats_urls;      // the nodes' URLs, comma-separated
  bool relayed = false;       // through a LinkRelay, so the link can be cut
  std::vector<int> nats_ports;  // the nodes' client ports (for the relay)
  std::vector<std::string> indexer_args;  // more flags of the indexer
};

// One row of an index, as text: "R|camera|storage|recording|start|stop" or
// "B|camera|storage|recording|block|start|stop|path|size" (NULL for a time
// that is not known).
using IndexRows = std::vector<std::string>;

class SiteCamera {
 public:
  static constexpr const char *kStorage = "SD_DISK";

  SiteCamera(std::string dir, SiteCameraOptions options);
  ~SiteCamera();
  SiteCamera(const SiteCamera &) = delete;
  SiteCamera &operator=(const SiteCamera &) = delete;

  // The bus, the storage service and the indexer, up when the indexer has
  // opened the storage's database.
  bool start(std::string *error);
  bool start_indexer();
  // The storage's database exists (the indexer has opened the storage).
  bool storage_open() const;
  void kill_indexer();
  Spawned &indexer() { return indexer_; }
  bool start_recorder(const std::string &program, int recordings, int blocks, int period_ms);
  // The recorder has exited; *ok whether it wrote every block.
  bool recorder_done(bool *ok);
  void set_link(bool up) {
    if (relay_) relay_->set_up(up);
  }
  // The camera's index from its databases; false when they cannot be read.
  bool read_index(IndexRows *rows) const;
  const std::string &name() const { return o_.name; }
  std::string log_tail() const;

 private:
  std::vector<std::string> env() const;

  std::string dir_;
  SiteCameraOptions o_;
  std::string bus_address_;
  std::unique_ptr<LinkRelay> relay_;
  Spawned bus_, storaged_, indexer_, recorder_;
};

}  // namespace rectest
