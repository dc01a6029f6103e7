// A scripted storage service on the private bus: owns com.quor.Storage,
// exports com.quor.Storage1 at /com/quor/Storage, records every call and
// answers Setup and Release as the test decides, possibly only when the test
// says so.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/bus_service_host.h"
#include "support/wait.h"

namespace rectest {

class ScriptedStorageService {
 public:
  static constexpr const char *kBusName = "com.quor.Storage";
  static constexpr const char *kObjectPath = "/com/quor/Storage";
  static constexpr const char *kInterface = "com.quor.Storage1";
  static constexpr const char *kErrorFailed = "com.quor.Storage1.Error.Failed";
  static constexpr const char *kDefaultErrorMessage = "Storage refused by the scripted service";

  // How a Setup or Release is answered.
  enum class Mode {
    kSucceed,  // at once, with success (the default)
    kFail,     // at once, with kErrorFailed and the mode's message
    kHold,     // not until complete() is called
  };

  struct Call {
    std::string method;      // "Setup", "Release" or "NotifyReadWriteError"
    std::string storage_id;
    std::string app_id;      // empty for NotifyReadWriteError
    std::string path;        // empty for NotifyReadWriteError
    std::string sender;      // the caller's unique bus name
  };

  ScriptedStorageService();
  ~ScriptedStorageService();  // stop()
  ScriptedStorageService(const ScriptedStorageService &) = delete;
  ScriptedStorageService &operator=(const ScriptedStorageService &) = delete;

  // Connects to the system bus (the private one in tests) on a thread of its
  // own, exports the object and owns the bus name. False, with the reason
  // logged, when any of that fails.
  bool start();
  // Answers held calls with kErrorFailed, releases the name and disconnects.
  // Safe to call twice or without start().
  void stop();
  bool running() const;

  // How calls of method ("Setup" or "Release") on storage_id are answered.
  void set_mode(const std::string &method, const std::string &storage_id, Mode mode,
                const std::string &error_message = kDefaultErrorMessage);
  // How calls of method on storage ids without a mode of their own are answered.
  void set_default_mode(const std::string &method, Mode mode,
                        const std::string &error_message = kDefaultErrorMessage);
  void set_setup_mode(const std::string &storage_id, Mode mode,
                      const std::string &error_message = kDefaultErrorMessage) {
    set_mode("Setup", storage_id, mode, error_message);
  }

  // Answers the oldest held call of method on storage_id: success, or
  // kErrorFailed with error_message. False when none is held.
  bool complete(const std::string &method, const std::string &storage_id, bool ok,
                const std::string &error_message = kDefaultErrorMessage);
  bool complete_setup(const std::string &storage_id, bool ok,
                      const std::string &error_message = kDefaultErrorMessage) {
    return complete("Setup", storage_id, ok, error_message);
  }
  // Calls of method on storage_id being held.
  size_t held_count(const std::string &method, const std::string &storage_id) const;
  bool wait_for_held(const std::string &method, const std::string &storage_id, size_t n,
                     std::chrono::milliseconds timeout = kDefaultTimeout);

  // Every call received, in order of arrival.
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string &method) const;
  size_t call_count(const std::string &method) const;
  // Waits until at least n calls of method have arrived.
  bool wait_for_calls(const std::string &method, size_t n, std::chrono::milliseconds timeout = kDefaultTimeout);
  void clear_calls();

  // The service's unique bus name; empty when not running.
  std::string unique_name() const;

  // Internal: the D-Bus dispatch, on the service thread.
  void handle_call(GDBusMethodInvocation *invocation);

 private:
  struct Script {
    Mode mode = Mode::kSucceed;
    std::string error_message = kDefaultErrorMessage;
  };
  using Key = std::pair<std::string, std::string>;  // method, storage id

  Script script_for_locked(const std::string &method, const std::string &storage_id) const;

  // The connection, its thread and the bus name; destroyed last.
  BusServiceHost host_{"storage"};

  // Lock order: notifier_'s lock (taken by update()/wait_until()), then mutex_.
  Notifier notifier_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, Script> defaults_;  // by method
  std::map<Key, Script> scripts_;
  std::map<Key, std::deque<GDBusMethodInvocation *>> held_;  // references owned
  std::vector<Call> calls_;
};

}  // namespace rectest
