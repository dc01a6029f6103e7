// A PostgreSQL server of the test's own: a fresh cluster in a scratch
// directory, on a free loopback port, run as an unprivileged user (the server
// refuses root), started, restarted and stopped by the test.
#pragma once

#include <glib.h>

#include <chrono>
#include <string>

namespace rectest {

class PgServer {
 public:
  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer &) = delete;
  PgServer &operator=(const PgServer &) = delete;

  // Whether initdb and postgres are installed; tests skip without them.
  static bool available();

  // Makes the cluster (the first time: initdb with password authentication
  // on loopback for the superuser "postgres") and starts the server, waiting
  // until it takes connections. false with *error on failure.
  bool start(std::string *error, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Fast shutdown (SIGINT) and the reaping; true when it had run.
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Immediate shutdown (SIGQUIT, crash recovery at the next start).
  bool crash();
  // stop() then start() on the same port and data directory.
  bool restart(std::string *error);
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // The superuser's password (also in the cluster's password file).
  const std::string &password() const { return password_; }
  // A libpq connection string for the superuser on dbname.
  std::string conninfo(const std::string &dbname = "postgres") const;
  // The scratch directory (owned by the server's user).
  const std::string &dir() const { return dir_; }

  // Runs one SQL text as the superuser on dbname; false with *error when it
  // fails. The rows of the last statement, one a line, columns split by '|'.
  bool exec(const std::string &sql, std::string *out = nullptr, std::string *error = nullptr,
            const std::string &dbname = "postgres") const;

 private:
  bool make_cluster(std::string *error);
  bool launch(std::string *error);
  bool wait_ready(std::chrono::milliseconds timeout, std::string *error);
  bool signal_and_reap(int sig, std::chrono::milliseconds timeout);

  std::string dir_;       // scratch directory, removed with the object
  std::string password_;  // the superuser's
  int port_ = 0;
  GPid pid_ = 0;
};

}  // namespace rectest
