// A scripted indexer database service on the private bus: owns
// com.quor.Indexer, exports com.quor.Indexer.Db at /com/quor/Indexer/Db with
// the eight methods of the indexer, records every call with its arguments
// and answers each method as the test scripts it: any reply tuple (also of
// a shape the library does not expect), a D-Bus error, after a delay, or
// not at all.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/bus_service_host.h"
#include "support/wait.h"

namespace rectest {

// A shared reference to a GVariant (floating references are sunk).
using VariantRef = std::shared_ptr<GVariant>;
VariantRef make_variant_ref(GVariant *value);

// "(a(s…s))": an array of rows of texts, all rows as wide as the first;
// an empty array has rows of empty_width texts (D-Bus carries no "()").
GVariant *rows_reply(const std::vector<std::vector<std::string>> &rows, size_t empty_width = 1);
// "(s…s)": a tuple of texts.
GVariant *strings_reply(const std::vector<std::string> &texts);

class ScriptedIndexerService {
 public:
  static constexpr const char *kBusName = "com.quor.Indexer";
  static constexpr const char *kObjectPath = "/com/quor/Indexer/Db";
  static constexpr const char *kInterface = "com.quor.Indexer.Db";
  static constexpr const char *kErrorFailed = "com.quor.Indexer.Db.Error.Failed";

  struct Call {
    std::string method;
    VariantRef parameters;  // the argument tuple as received
    std::string args;       // parameters printed with their types, e.g. "('g1', '', int64 -5, 0, int64 3, 0)"
    std::string sender;     // the caller's unique bus name
    // Argument index as text; empty when absent or not a text.
    std::string text(size_t index) const;
  };

  ScriptedIndexerService();
  ~ScriptedIndexerService();  // stop()
  ScriptedIndexerService(const ScriptedIndexerService &) = delete;
  ScriptedIndexerService &operator=(const ScriptedIndexerService &) = delete;

  // Connects to the system bus (the private one in tests) on its own
  // connection and thread, exports the object and owns the bus name. False,
  // with the reason logged, when any of that fails.
  bool start();
  // Answers held and delayed calls with kErrorFailed, releases the name and
  // disconnects. Safe to call twice or without start().
  void stop();
  bool running() const;
  // stop(), then start() on a new connection: the bus name gets a new
  // unique owner, as when the indexer process restarts. Scripts and the
  // recorded calls are kept. False when the new owner is not there.
  bool restart();

  // How calls of method are answered from now on. A method without a script
  // answers the empty tuple "()".
  // With reply (a tuple; floating references are taken).
  void set_reply(const std::string &method, GVariant *reply);
  // With the D-Bus error name and message.
  void set_error(const std::string &method, const std::string &message, const std::string &name = kErrorFailed);
  // Not at all until release_held() or stop().
  void set_hold(const std::string &method);
  // The scripted answer of method comes only after delay (a timer on the
  // service thread).
  void set_delay(const std::string &method, std::chrono::milliseconds delay);
  // Back to the empty tuple, without delay, for every method.
  void reset_scripts();

  // Calls of method being held, and waiting for them.
  size_t held_count(const std::string &method) const;
  bool wait_for_held(const std::string &method, size_t n, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Answers every held call of method with kErrorFailed; how many there were.
  size_t release_held(const std::string &method);

  // Every call received, in order of arrival.
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string &method) const;
  size_t call_count(const std::string &method) const;
  // Waits until at least n calls of method have arrived.
  bool wait_for_calls(const std::string &method, size_t n, std::chrono::milliseconds timeout = kDefaultTimeout);
  void clear_calls();

  // The service's unique bus name; empty when not running.
  std::string unique_name() const;

  // Internal: the D-Bus dispatch and timers, on the service thread.
  void handle_call(GDBusMethodInvocation *invocation);
  struct Delayed;
  void handle_delay_done(Delayed *delayed);

 private:
  struct Script {
    enum class Kind { kReply, kError, kHold } kind = Kind::kReply;
    VariantRef reply;  // kReply; NULL: "()"
    std::string error_name;
    std::string error_message;
    std::chrono::milliseconds delay{0};
  };

  void answer(GDBusMethodInvocation *invocation, const Script &script);

  // The connection, its thread and the bus name; destroyed last.
  BusServiceHost host_{"indexer"};

  // Lock order: notifier_'s lock (taken by update()/wait_until()), then mutex_.
  Notifier notifier_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Script> scripts_;  // by method
  std::map<std::string, std::deque<GDBusMethodInvocation *>> held_;  // references owned
  std::set<Delayed *> delayed_;  // timers not yet fired (owned)
  std::vector<Call> calls_;
};

}  // namespace rectest
