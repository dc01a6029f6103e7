// Process-wide g_log handler that hands every message to the live captures.
#include "support/log_capture.h"

#include <algorithm>
#include <sstream>

namespace rectest {
namespace {

// Hands each g_log message that reaches the default handler to every registered LogCapture. A
// capture registers itself on construction and leaves the list on destruction. The handler walks
// the list under captures_mutex and calls add(), which takes the capture's own mutex_, so the lock
// order is captures_mutex first, then mutex_. The query methods take mutex_ alone.
std::mutex captures_mutex;            // guards captures
std::vector<LogCapture *> captures;  // live captures, oldest first

guint level_of(GLogLevelFlags flags) {
  // GLib adds the fatal bit to errors: flags of 6 (error 4 plus fatal 2) become 4, so tests can
  // compare with the plain level.
  return static_cast<guint>(flags) & ~static_cast<guint>(G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
}

void handler(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
  LogRecord record{level_of(flags), domain ? domain : "", message ? message : ""};
  bool quiet = false;
  {
    std::lock_guard<std::mutex> lock(captures_mutex);
    for (LogCapture *c : captures) {
      c->add(record);
      // One quiet capture is enough to keep the message from being printed, even when another live
      // capture is not quiet.
      quiet = quiet || c->quiet();
    }
  }
  // Debug and info messages stay hidden unless G_MESSAGES_DEBUG asks.
  if (!quiet) g_log_default_handler(domain, flags, message, nullptr);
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

void install_log_capture() { g_log_set_default_handler(handler, nullptr); }

}  // namespace rectest
