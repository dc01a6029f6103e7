// Collects the StorageStatus events on the event service, as any consumer
// on the bus sees them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "evsvc.h"
#include "support/wait.h"

namespace rectest {

using StatusKeys = std::map<std::string, std::string>;

class StatusCollector {
 public:
  StatusCollector();  // subscribed and live when it returns
  ~StatusCollector();
  StatusCollector(const StatusCollector &) = delete;
  StatusCollector &operator=(const StatusCollector &) = delete;

  // The events of one storage so far, oldest first.
  std::vector<StatusKeys> of(const std::string &disk_id);
  // Waits until the storage has at least n events; returns the n-th.
  bool wait_count(const std::string &disk_id, size_t n, StatusKeys *nth = nullptr,
                  std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits for an event of the storage, after the first skip ones, whose
  // keys include every pair of want.
  bool wait_match(const std::string &disk_id, const StatusKeys &want, size_t skip = 0,
                  std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  static void on_event(EvsvcEvent *event, gpointer data) noexcept;
  EvsvcConsumer *consumer_;
  Notifier notifier_;
  std::vector<StatusKeys> events_;  // guarded by notifier_'s lock
};

}  // namespace rectest
