// Process-wide g_log handler and log writer that hand every message to the
// live captures, and keep the warnings, criticals and errors that no capture
// recorded for the test main to fail the test with.
//
// Lock order: captures_mutex, then a capture's own mutex. uncaptured_mutex is
// taken alone.
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace rectest {
namespace {

// Hands each g_log message that reaches the default handler to every registered LogCapture. A
// capture registers itself on construction and leaves the list on destruction. The handler walks
// the list under captures_mutex and calls add(), which takes the capture's own mutex_, so the lock
// order is captures_mutex first, then mutex_. The query methods take mutex_ alone.
std::mutex captures_mutex;            // guards captures
std::vector<LogCapture *> captures;  // live captures, oldest first

std::mutex uncaptured_mutex;          // guards uncaptured
std::vector<UncapturedLog> uncaptured;

// Set while the handler hands a message on to GLib's default handler, which
// writes it through the writer: the writer then only prints it.
thread_local bool forwarding = false;

constexpr guint kFailingLevels = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING;

guint level_of(GLogLevelFlags flags) {
  // GLib adds the fatal bit to errors: flags of 6 (error 4 plus fatal 2) become 4, so tests can
  // compare with the plain level.
  return static_cast<guint>(flags) & ~static_cast<guint>(G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
}

std::string current_test() {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

std::string current_thread() {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

void keep_uncaptured(const LogRecord &record) {
  UncapturedLog log{record, current_test(), current_thread()};
  std::lock_guard<std::mutex> lock(uncaptured_mutex);
  uncaptured.push_back(std::move(log));
}

// Hands the record to every live capture; returns whether one of them asks
// for quiet. A failing level that nobody captured is kept.
bool route(const LogRecord &record) {
  bool captured = false;
  bool quiet = false;
  {
    std::lock_guard<std::mutex> lock(captures_mutex);
    for (LogCapture *c : captures) {
      c->add(record);
      captured = true;
      quiet = quiet || c->quiet();
    }
  }
  if (!captured && (record.level & kFailingLevels) != 0) keep_uncaptured(record);
  return quiet;
}

void handler(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
  const bool quiet = route(LogRecord{level_of(flags), domain ? domain : "", message ? message : ""});
  if (quiet) return;
  // Debug and info messages stay hidden unless G_MESSAGES_DEBUG asks.
  forwarding = true;
  g_log_default_handler(domain, flags, message, nullptr);
  forwarding = false;
}

std::string field_text(const GLogField &field) {
  if (!field.value) return std::string();
  const char *text = static_cast<const char *>(field.value);
  return field.length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(field.length));
}

// Structured messages (g_log_structured) reach the writer without passing
// the handler; messages that did pass it are only printed here.
GLogWriterOutput writer(GLogLevelFlags flags, const GLogField *fields, gsize n_fields, gpointer) {
  if (!forwarding) {
    LogRecord record{level_of(flags), "", ""};
    for (gsize i = 0; i < n_fields; ++i) {
      if (std::strcmp(fields[i].key, "MESSAGE") == 0) record.message = field_text(fields[i]);
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) record.domain = field_text(fields[i]);
    }
    if (route(record)) return G_LOG_WRITER_HANDLED;
  }
  return g_log_writer_default(flags, fields, n_fields, nullptr);
}

const char *level_name(guint level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  return "WARNING";
}

}  // namespace

LogCapture::LogCapture(bool quiet) : quiet_(quiet) {
  std::lock_guard<std::mutex> lock(captures_mutex);
  captures.push_back(this);
}

LogCapture::~LogCapture() {
  // Waits for a handler that is walking the list, so add() is not called on a capture that is
  // being destroyed.
  std::lock_guard<std::mutex> lock(captures_mutex);
  captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
}

void LogCapture::add(const LogRecord &record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t LogCapture::count(guint level, const std::string &message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(records_.begin(), records_.end(), [&](const LogRecord &r) {
    return r.level == level && r.message == message;
  });
}

size_t LogCapture::count_containing(guint level, const std::string &fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(records_.begin(), records_.end(), [&](const LogRecord &r) {
    return r.level == level && r.message.find(fragment) != std::string::npos;
  });
}

size_t LogCapture::count_level(guint level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(records_.begin(), records_.end(),
                       [&](const LogRecord &r) { return r.level == level; });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::string LogCapture::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  // A record at level 16 with domain "app" gives "[16 app] text"; without a domain it gives "[16]
  // text".
  for (const LogRecord &r : records_)
    out << "[" << r.level << (r.domain.empty() ? "" : " " + r.domain) << "] " << r.message << "\n";
  return out.str();
}

void install_log_capture() {
  g_log_set_default_handler(handler, nullptr);
  g_log_set_writer_func(writer, nullptr, nullptr);
}

std::vector<UncapturedLog> take_uncaptured() {
  std::lock_guard<std::mutex> lock(uncaptured_mutex);
  std::vector<UncapturedLog> out;
  out.swap(uncaptured);
  return out;
}

std::string describe(const UncapturedLog &log) {
  std::ostringstream out;
  out << "uncaptured " << level_name(log.record.level) << " ";
  if (!log.record.domain.empty()) out << "(" << log.record.domain << ") ";
  out << "\"" << log.record.message << "\" on thread \"" << log.thread << "\"";
  out << (log.test.empty() ? std::string(" between tests") : " in " + log.test);
  return out.str();
}

}  // namespace rectest
