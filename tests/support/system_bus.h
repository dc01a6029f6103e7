// A message bus configured like a distribution's system bus (deny owning
// names and sending method calls by default), with the project's own policy
// files, and programs run on it as other users of the machine. For tests
// that check who may do what; they need root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace rectest {

// A user of the machine, with the groups a login would give it.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Makes the system group when it is missing; false when it cannot.
bool ensure_group(const std::string &name);
// Makes the system user (no home, no login) when it is missing, with the
// groups given besides its own; existing users are left as they are.
bool ensure_user(const std::string &name, const std::vector<std::string> &groups);
// Looks the user up; false when there is none.
bool find_account(const std::string &name, Account *out);

// Whether every user may reach path: each directory on the way searchable
// by all, the file itself readable and searchable (or executable) by all.
bool reachable_by_all(const std::string &path);

class SystemBus {
 public:
  SystemBus() = default;
  ~SystemBus() { stop(); }
  SystemBus(const SystemBus &) = delete;
  SystemBus &operator=(const SystemBus &) = delete;

  // Starts the daemon on a socket in dir (made and kept by the caller), with
  // every policy file in policy_dir; returns once it listens.
  bool start(const std::string &dir, const std::string &policy_dir);
  void stop();
  // unix:path=...; empty before start().
  const std::string &address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// A program run as another user with DBUS_SYSTEM_BUS_ADDRESS set to a bus,
// its standard output read line by line. It dies with the test process.
class UserProcess {
 public:
  UserProcess() = default;
  ~UserProcess() { stop(); }
  UserProcess(const UserProcess &) = delete;
  UserProcess &operator=(const UserProcess &) = delete;

  // as: nullptr runs it as this process's user. Files it makes are
  // writable by its group (umask 002).
  bool start(const Account *as, const std::string &bus_address, const std::vector<std::string> &argv);
  // The next line of its output (without the newline); false at the end of
  // the output or at the deadline.
  bool read_line(std::string *line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything it prints up to its end, and its exit status (-1 when it did
  // not exit by itself before the deadline and was killed).
  RunResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM, then waits for the exit (SIGKILL after the deadline).
  void stop();

 private:
  GPid pid_ = 0;
  int out_fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
  bool fill(std::chrono::steady_clock::time_point deadline);
};

// Runs argv as as (nullptr: this user) on the bus to its end.
RunResult run_as(const Account *as, const std::string &bus_address, const std::vector<std::string> &argv,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace rectest
