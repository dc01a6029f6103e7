// Captures g_log messages with their levels, so tests can assert the exact
// texts and levels that the library logs. A warning, critical or error that
// no capture records is a fault of the test that was running: the handler
// keeps it, and the test main fails that test (or the run) with its text.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace rectest {

struct LogRecord {
  guint level;  // the message's level alone, without flag bits (user levels
                // such as 256 lie outside GLogLevelFlags' range)
  std::string domain;    // empty for no log domain
  std::string message;
};

// While alive, records every message logged in the process (from any thread).
// Recorded messages are still printed unless quiet is set.
class LogCapture {
 public:
  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogRecord> records() const;
  // Messages with exactly this level and text.
  size_t count(guint level, const std::string &message) const;
  // Messages with this level whose text contains the fragment.
  size_t count_containing(guint level, const std::string &fragment) const;
  // All messages at this level.
  size_t count_level(guint level) const;
  void clear();
  // Text of every record, one a line, for failure messages.
  std::string dump() const;

  // Internal: called by the process-wide handler.
  void add(const LogRecord &record);
  bool quiet() const { return quiet_; }

 private:
  mutable std::mutex mutex_;  // guards records_
  std::vector<LogRecord> records_;
  bool quiet_;
};

// A warning, critical or error logged while no capture was alive.
struct UncapturedLog {
  LogRecord record;
  std::string test;    // "Suite.Name" of the test running then; empty between tests
  std::string thread;  // the logging thread's name
};

// Installs the process-wide handler and log writer (done by the test main,
// before any thread starts or anything logs).
void install_log_capture();

// The uncaptured warnings, criticals and errors logged since the last call,
// oldest first.
std::vector<UncapturedLog> take_uncaptured();
// One line naming the level, the text, the thread and the test.
std::string describe(const UncapturedLog &log);

// GLib's level number of the first user-defined level (256).
constexpr guint kLevelUser = 1u << G_LOG_LEVEL_USER_SHIFT;

}  // namespace rectest
