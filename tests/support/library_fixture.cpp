// The library against the scripted services on the private bus.
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/frontend.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"

namespace rectest {
namespace {

// Runs the library between rec_indexer_init() and rec_indexer_cleanup() against scripted services
// and gathers what it emits in two lists, each guarded by its object's notifier_. EventCollector
// keeps the published recording events, while LibraryFixture keeps the storage ids that its signal
// handlers see. A test sends a storage report and then waits in sync(), which publishes one more
// report under a new marker id and looks for that id among the signals. The services start before
// the library and stop after it.
constexpr const char *kMarkerPrefix = "library-sync-marker-";

using AddCallback = gulong (*)(RecIndexerStorageCallback, gpointer);
// These functions all take the same callback type, so one handler serves them and signalled_ mixes
// the ids from every kind of signal.
constexpr AddCallback kAddCallbacks[] = {
    rec_indexer_add_storage_change_callback,   rec_indexer_add_storage_exiting_callback,
    rec_indexer_add_storage_readonly_callback, rec_indexer_add_storage_remove_callback,
    rec_indexer_add_storage_lock_callback,     rec_indexer_add_storage_full_callback,
    rec_indexer_add_storage_writable_callback, rec_indexer_database_availability_change_callback,
};

}  // namespace

EventCollector::EventCollector() : consumer_(evsvc_consumer_new("test-recording-events")) {
  EvsvcExpression *expression = evsvc_expression_new();
  evsvc_expression_add_key_value(expression, "Category", "Recording");
  // Subscribing in the body means that notifier_ and events_, which are declared after consumer_,
  // already exist when the first callback runs.
  evsvc_consumer_subscribe(consumer_, expression, callback, this);
  evsvc_expression_free(expression);
}

EventCollector::~EventCollector() {
  evsvc_consumer_free(consumer_);
  for (EvsvcEvent *e : events_) evsvc_free_event(e);
}

void EventCollector::callback(EvsvcEvent *event, gpointer self) noexcept {
  auto *collector = static_cast<EventCollector *>(self);
  // The event is kept by pointer: the collector owns it from here on and frees it in its
  // destructor.
  collector->notifier_.update([&] { collector->events_.push_back(event); });
}

std::vector<const EvsvcEvent *> EventCollector::wait_for(size_t n, std::chrono::milliseconds timeout) {
  std::vector<const EvsvcEvent *> got;
  if (!notifier_.wait_until([&] { return events_.size() >= n; }, timeout)) return got;
  // More events may arrive between the wait and this copy, but they are only appended, so the
  // first n stay the same.
  notifier_.update([&] { got.assign(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n)); });
  return got;
}

size_t EventCollector::count() {
  size_t n = 0;
  notifier_.update([&] { n = events_.size(); });
  return n;
}

std::vector<std::string> EventCollector::names() {
  std::vector<std::string> out;
  notifier_.update([&] {
    for (const EvsvcEvent *e : events_) out.push_back(event_value(e, "EventName"));
  });
  return out;
}

std::string event_value(const EvsvcEvent *event, const char *key) {
  const gchar *v = evsvc_get_event_value(event, key);
  return v ? v : "<none>";
}

LibraryFixture::LibraryFixture() {
  EXPECT_TRUE(storage_.start());
  EXPECT_TRUE(indexer_.start());
  g_autoptr(GError) error = nullptr;
  started_ = rec_indexer_init("recindexer-tests", &error) != FALSE;
  EXPECT_TRUE(started_) << (error ? error->message : "");
  if (!started_) return;
  for (AddCallback add : kAddCallbacks) handlers_.push_back(add(on_storage_signal, this));
}

LibraryFixture::~LibraryFixture() {
  cleanup();
  indexer_.stop();
  storage_.stop();
}

void LibraryFixture::cleanup() {
  // Covers a failed init as well as the destructor's call after a test has already cleaned up.
  if (!started_) return;
  for (gulong id : handlers_) rec_indexer_remove_storage_callback(id);
  handlers_.clear();
  EXPECT_TRUE(rec_indexer_cleanup());
  started_ = false;
}

void LibraryFixture::on_storage_signal(gpointer, const gchar *storage_id, gboolean, gpointer self) {
  auto *fixture = static_cast<LibraryFixture *>(self);
  // A null id is stored as an empty string, which never equals a marker.
  fixture->notifier_.update([&] { fixture->signalled_.push_back(storage_id ? storage_id : ""); });
}

bool LibraryFixture::sync() {
  // Events of one producer are handled in order: once the marker's signal
  // is seen, every earlier event has been handled.
  const std::string marker = kMarkerPrefix + std::to_string(markers_++);
  // signalled_ is never cleared, so each call needs its own number: "library-sync-marker-0", then
  // "library-sync-marker-1". An old marker would end the wait at once.
  StorageReport r;
  r.disk_id = marker.c_str();
  r.mount_point = "/nonexistent";
  publisher_.storage(r);
  const bool seen = notifier_.wait_until(
      [&] { return std::find(signalled_.begin(), signalled_.end(), marker) != signalled_.end(); });
  // The job queue is looked at only after the marker is seen, because handling the earlier events
  // may itself have queued jobs.
  return seen && wait_for([] { return rec_indexer_is_busy() == FALSE; });
}

bool LibraryFixture::report(const StorageReport &r) {
  publisher_.storage(r);
  return sync();
}

bool LibraryFixture::add_ready_storage(const std::string &disk_id, const std::string &mount_point) {
  StorageReport r;
  r.disk_id = disk_id.c_str();
  r.mount_point = mount_point.c_str();
  publisher_.storage(r);
  // Listed, its set-up completed, and the resulting signals emitted.
  if (!wait_for([&] {
        VolumeManager *manager = volume_manager();
        g_autofree gchar *path = manager ? volume_manager_get_path(manager, disk_id.c_str()) : nullptr;
        return path && !volume_manager_is_setup_pending(manager, disk_id.c_str());
      }))
    return false;
  return sync() && rec_indexer_is_writable(disk_id.c_str());
}

}  // namespace rectest
