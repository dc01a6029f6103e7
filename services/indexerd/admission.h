// What the indexer lets into its index: recording events only from
// permitted senders, storage reports only from the storage service,
// events only for storages the storage service (or the configuration)
// made known, and only values that can be true. CoalescedLog are counted and
// logged without flooding. Also spaces out the rebuilds after missed
// events, per storage.
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "senders.h"
#include "store.h"

namespace indexerd {

// Counts one kind of event (a refusal, a gap) and logs it without flooding: the first one,
// then how many more at most every few seconds.
class CoalescedLog {
 public:
  explicit CoalescedLog(const char *what) : what_(what) {}
  void note(const std::string &detail);
  guint64 count() const;

 private:
  const char *const what_;  // immutable
  mutable std::mutex mutex_;  // guards the fields below
  guint64 count_ = 0, logged_ = 0;
  gint64 logged_at_ = 0;
};

// Rebuilds after missed events: at most one per storage per window; a gap
// inside the window leaves one rebuild pending for the window's end.
// Writer thread only.
class RebuildWindow {
 public:
  explicit RebuildWindow(gint64 window_us) : window_us_(window_us) {}
  // The storages to rebuild now: those of gap_storages (a gap was seen;
  // may be null) and the pending ones whose window ended.
  std::vector<std::string> due(const std::vector<std::string> *gap_storages, gint64 now);
  // Monotonic time the next pending rebuild is due; 0 when none is.
  gint64 next_due() const;
  void forget(const std::string &storage_id);

 private:
  const gint64 window_us_;
  std::map<std::string, gint64> last_;  // storage id -> monotonic time of its last rebuild
  std::set<std::string> pending_;
};

class Admission {
 public:
  Admission(std::string recorder_group, gint64 rebuild_window_us)
      : senders_(std::move(recorder_group)), window_(rebuild_window_us) {}

  bool start(std::string *error) { return senders_.start(error); }
  void stop() { senders_.stop(); }

  // The event service's thread: TRUE when the event's sender may send it.
  bool recorder_event(const char *sender) { return senders_.recorder(sender); }
  bool storage_event(const char *sender) { return senders_.storage_service(sender); }

  // A storage the storage service reported (or the configuration names).
  void known(const std::string &storage_id);
  bool is_known(const std::string &storage_id) const;
  // An event for a storage nobody announced: dropped.
  void unknown_storage(const std::string &event_name, const std::string &storage_id);

  // Writer thread: why the event's values cannot be true, or nullptr. The
  // storage's recording path gives its capacity; its store the recording's
  // start. CoalescedLog are counted and logged.
  const char *implausible(const std::string &event_name, const Fields &fields, const std::string &storage_path,
                          Store &store);

  // Events were missed: logged without flooding.
  void missed_events() { missed_.note("the storages are reconciled from their metafiles"); }
  RebuildWindow &rebuilds() { return window_; }

 private:
  Senders senders_;
  mutable std::mutex mutex_;  // guards known_
  std::set<std::string> known_;
  CoalescedLog unknown_{"Events for storages that were never reported were dropped"};
  CoalescedLog implausible_{"Events with values that cannot be true were dropped"};
  CoalescedLog missed_{"Events were missed"};
  RebuildWindow window_;
  // Writer thread only: the capacity of each storage path (0: unknown) and
  // the monotonic time it was asked.
  std::map<std::string, std::pair<gint64, guint64>> capacity_;
};

}  // namespace indexerd
