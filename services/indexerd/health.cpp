// What the indexer does when its own databases fail: a storage whose index
// could not be written is marked out of date (in memory, and on disk where
// it can: the meta table keeps "clean" at 0 and STATE_DIR/ID.stale is
// written), its events are left to its metafiles, and it is reconciled
// from them as soon as writes succeed again (retried with back-off) or at
// the next start. A storage whose database cannot be opened is retried the
// same way. Queries that cannot read answer Failed with the reason rather
// than NotFound.
//
// Lock order: mutex_ is taken alone here.
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "indexer.h"

namespace indexerd {

namespace {

constexpr const char kErrorNotFound[] = "com.quor.Indexer.Error.NotFound";
constexpr const char kErrorFailed[] = "com.quor.Indexer.Error.Failed";
constexpr gint64 kFirstRetry = 250 * 1000;          // µs after the failure
constexpr gint64 kLongestRetry = 30 * G_USEC_PER_SEC;  // the back-off stops growing here

}  // namespace

std::string Indexer::stale_marker(const std::string &id) const { return options_.state_dir + "/" + id + ".stale"; }

// ---- Writer thread ----

void Indexer::wait_for_work(std::unique_lock<std::mutex> &lock) {
  auto ready = [&] { return !queue_.empty(); };
  // Wake for a write retry, or for a rebuild held back after missed events.
  gint64 due = retry_at_;
  const gint64 rebuild_due = admission_.rebuilds().next_due();
  if (rebuild_due != 0 && (due == 0 || rebuild_due < due)) due = rebuild_due;
  if (due == 0) return queue_cond_.wait(lock, ready);
  const gint64 wait_us = std::max<gint64>(due - g_get_monotonic_time(), 0);
  queue_cond_.wait_for(lock, std::chrono::microseconds(wait_us), ready);
}

void Indexer::mark_stale(const std::string &id, Open &open, const std::string &reason) {
  if (open.stale) return;
  open.stale = true;
  open.stale_reason = reason;
  IDX_LOG(G_LOG_LEVEL_WARNING,
          "Storage %s: its index could not be written (%s); it is reconciled from its metafiles once writes "
          "succeed again",
          id.c_str(), reason.c_str());
  // For the next start, where the disk lets us.
  open.store->set_meta("clean", "0");
  g_file_set_contents(stale_marker(id).c_str(), "1\n", -1, nullptr);
  std::string ignored;
  open.store->take_write_failure(&ignored);
  schedule_retry();
}

void Indexer::note_write_failures() {
  for (auto &[id, open] : open_) {
    std::string reason;
    if (open.store->take_write_failure(&reason)) mark_stale(id, open, reason);
  }
}

void Indexer::mark_unopened(const std::string &id, const std::string &path, const std::string &reason) {
  unopened_[id] = path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_[id] = reason;
  }
  schedule_retry();
}

void Indexer::opened(const std::string &id) {
  unopened_.erase(id);
  std::lock_guard<std::mutex> lock(mutex_);
  unreadable_.erase(id);
}

void Indexer::forget_unopened(const std::string &id) {
  if (!unopened_.erase(id)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  unreadable_.erase(id);
}

bool Indexer::needs_reconcile(const std::string &id) {
  if (g_file_test(stale_marker(id).c_str(), G_FILE_TEST_EXISTS)) return true;
  return unopened_.count(id) > 0;
}

void Indexer::rebuilt(const std::string &id, Open &open) {
  if (open.stale)
    IDX_LOG(G_LOG_LEVEL_MESSAGE, "Storage %s: its index is written again and reconciled from its metafiles",
            id.c_str());
  open.stale = false;
  open.stale_reason.clear();
  g_remove(stale_marker(id).c_str());
}

void Indexer::schedule_retry() {
  if (retry_at_ != 0) return;
  retry_delay_ = kFirstRetry;
  retry_at_ = g_get_monotonic_time() + retry_delay_;
}

bool Indexer::healthy() const {
  if (!unopened_.empty()) return false;
  return std::none_of(open_.begin(), open_.end(), [](const auto &entry) { return entry.second.stale; });
}

void Indexer::retry_if_due() {
  if (retry_at_ == 0 || g_get_monotonic_time() < retry_at_) return;
  // Storages whose database could not be opened: again, rebuilt once open.
  const std::map<std::string, std::string> unopened = unopened_;
  for (const auto &[id, path] : unopened) open_storage(id, path);
  // Storages whose index could not be written: a small write first, so
  // that a full disk costs no scan of the metafiles per attempt.
  for (auto &[id, open] : open_) {
    if (!open.stale) continue;
    Store &store = *open.store;
    const bool writable = store.begin() && store.set_meta("written_us", std::to_string(now_micros())) && store.commit();
    if (!writable) {
      store.rollback();
      std::string ignored;
      store.take_write_failure(&ignored);
      continue;
    }
    if (rebuild(id, open)) apply_retention(id);
    std::string ignored;
    store.take_write_failure(&ignored);
  }
  if (healthy()) {
    retry_at_ = 0;
    retry_delay_ = 0;
    return;
  }
  retry_delay_ = std::min(retry_delay_ * 2, kLongestRetry);
  retry_at_ = g_get_monotonic_time() + retry_delay_;
}

std::string Indexer::unhealthy_reason() const {
  std::vector<std::string> reasons;
  for (const auto &[id, open] : open_)
    if (open.stale)
      reasons.push_back("Storage " + id + ": its index could not be written (" + open.stale_reason +
                        "); it is reconciled once writes succeed again");
  for (const auto &[id, path] : unopened_) reasons.push_back("Storage " + id + ": its database cannot be opened");
  std::string out;
  for (const std::string &r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

// ---- D-Bus thread ----

void Indexer::clear_read_failures() {
  std::string ignored;
  for (auto &[sid, store] : stores_for("")) store->take_read_failure(&ignored);
}

bool Indexer::read_failed(const std::string &storage_id, std::string *reason) {
  std::vector<std::string> reasons;
  for (auto &[sid, store] : stores_for(storage_id)) {
    std::string why;
    if (store->take_read_failure(&why)) reasons.push_back("Storage " + sid + ": cannot read its index: " + why);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[sid, why] : unreadable_)
      if (storage_id.empty() || storage_id == sid)
        reasons.push_back("Storage " + sid + ": cannot open its database: " + why);
  }
  if (reasons.empty()) return false;
  reason->clear();
  for (const std::string &r : reasons) *reason += (reason->empty() ? "" : "; ") + r;
  return true;
}

void Indexer::not_found(GDBusMethodInvocation *inv, const std::string &storage_id, const std::string &message) {
  std::string reason;
  if (read_failed(storage_id, &reason))
    g_dbus_method_invocation_return_dbus_error(inv, kErrorFailed, reason.c_str());
  else
    g_dbus_method_invocation_return_dbus_error(inv, kErrorNotFound, message.c_str());
}

}  // namespace indexerd
