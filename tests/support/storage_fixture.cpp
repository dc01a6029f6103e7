// A live volume manager with the scripted storage service and a status
// event publisher on the private bus.
#include "support/storage_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

#include "recindexer-jobs.h"
#include "storage/volumemanager-private.h"
#include "stsvc.h"
#include "support/name_stand_in.h"

namespace rectest {
namespace {

// Drives a volume manager directly, without rec_indexer_init(). StatusPublisher sends the storage
// and indexer events; StorageFixture connects the manager to a job queue, records the signals it
// emits in emitted_ under notifier_'s lock, and waits for the work to settle. sync() publishes a
// storage with a marker id, waits for a signal that carries it, and then waits for an empty job
// queue. Marker ids share this prefix, by which emitted() keeps them out of what tests see.
constexpr const char *kMarkerPrefix = "sync-marker-";

// These signals carry a storage id and a boolean, so they share on_storage_signal().
// "indexer_change" has no storage id and is connected on its own.
const char *const kBooleanSignals[] = {
    "availability_changed", "exiting_changed", "remove_changed",  "full_changed",
    "lock_changed",         "readonly_changed", "writable_changed", "database_change",
};

// User data of one signal connection. The shared handler is not told which signal called it, so
// the name travels here.
struct Connection {
  StorageFixture *fixture;
  const char *signal;
};

}  // namespace

// Makes failed comparisons readable, for example "full_changed(disk1, TRUE)".
std::ostream &operator<<(std::ostream &out, const Emitted &e) {
  return out << e.signal << "(" << e.storage_id << ", " << (e.value ? "TRUE" : "FALSE") << ")";
}

StatusPublisher::StatusPublisher() : producer_(evsvc_producer_new("test-status-publisher")) {
  // The producer can send once a declaration completes.
  EvsvcDeclaration *declaration = evsvc_declaration_new(1);
  const guint id = evsvc_producer_declare(producer_, declaration);
  evsvc_declaration_free(declaration);
  wait_for([&] { return evsvc_producer_declaration_complete(producer_, id) != FALSE; });
}

StatusPublisher::~StatusPublisher() { evsvc_producer_free(producer_); }

void StatusPublisher::storage(const StorageReport &r) {
  NameStandIn::stand_in_for("com.quor.Storage");
  EvsvcEvent *event = evsvc_event_new();
  const std::pair<const char *, const char *> pairs[] = {
      {"Category", "Storage"},       {"EventName", "StorageStatus"}, {"DiskMountPoint", r.mount_point},
      {"DiskID", r.disk_id},         {"DiskAvailable", r.available}, {"DiskRemoved", r.removed},
      {"DiskFull", r.full},          {"DiskLocked", r.locked},       {"DiskReadOnly", r.read_only},
      {"DiskStorageDisk", r.storage_disk},
  };
  for (const auto &[key, value] : pairs)
    if (value) evsvc_set_event_value(event, key, value);
  evsvc_producer_send_async(producer_, event);
  evsvc_free_event(event);
}

void StatusPublisher::indexer(const char *status, const char *data) {
  NameStandIn::stand_in_for("com.quor.Indexer");
  EvsvcEvent *event = evsvc_event_new();
  evsvc_event_set_value_in_namespace(event, "topic0", "tnsquor", "Indexer");
  evsvc_event_set_value_in_namespace(event, "topic1", "tnsquor", "Status");
  if (status) evsvc_set_event_value(event, "status", status);
  if (data) evsvc_set_event_data(event, data);
  evsvc_producer_send_async(producer_, event);
  evsvc_free_event(event);
}

StorageFixture::StorageFixture(bool make) {
  // The scripted service is up before stsvc_init() and stops only after stsvc_uninit().
  EXPECT_TRUE(service_.start());
  stsvc_init("recindexer-tests", nullptr);
  pool_ = create_thread_pool(10);
  queue_ = create_job_queue(pool_);
  // With make false the test calls make_manager() itself, for instance after preparing the
  // service's answers.
  if (make) make_manager();
}

StorageFixture::~StorageFixture() {
  // The manager was handed queue_, so it is dropped before the pool and the queue.
  drop_manager();
  destroy_thread_pool(pool_);
  free_job_queue(queue_);
  stsvc_uninit();
  service_.stop();
}

void StorageFixture::make_manager() {
  manager_ = VOLUME_MANAGER(g_object_new(VOLUME_MANAGER_TYPE, nullptr));
  volume_manager_set_job_queue(manager_, queue_);
  volume_manager_set_appid(manager_, kAppId);
  // The handlers are connected before volume_manager_setup(), so signals emitted during the set-up
  // are recorded too.
  for (const char *signal : kBooleanSignals) {
    // Each connection owns its Connection: GLib runs the deleter when the handler is disconnected,
    // at the latest when the manager is finalized.
    g_signal_connect_data(manager_, signal, G_CALLBACK(on_storage_signal), new Connection{this, signal},
                          [](gpointer data, GClosure *) { delete static_cast<Connection *>(data); },
                          static_cast<GConnectFlags>(0));
  }
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs for its
  // cast. The signal is recorded with an empty storage id.
  g_signal_connect(manager_, "indexer_change", G_CALLBACK(+[](VolumeManager *, gboolean active, gpointer self) {
                     static_cast<StorageFixture *>(self)->record("indexer_change", "", active);
                   }), this);
  volume_manager_setup(manager_);
  // The subscription is live once a marker gets through.
  const std::string marker = kMarkerPrefix + std::to_string(markers_++);
  StorageReport r;
  r.disk_id = marker.c_str();
  r.mount_point = "/nonexistent";
  bool seen = false;
  // An event published before the subscription is live may be lost, so the same marker is sent
  // again, up to 100 times with 100 ms between tries.
  for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
    publisher_.storage(r);
    seen = notifier_.wait_until([&] {
      for (const Emitted &e : emitted_) if (e.storage_id == marker) return true;
      return false;
    }, 100ms);
  }
  EXPECT_TRUE(seen) << "the manager's subscription never received an event";
  // Discards the signals from the set-up, so a test starts with an empty list.
  take_emitted();
}

void StorageFixture::drop_manager() {
  // Lets the destructor run after a test has already dropped the manager, or when none was made.
  if (!manager_) return;
  // Lets events already published and jobs already queued finish while the manager still exists.
  sync();
  // As the library's clean-up does: the manager is taken down at once, even
  // while a job or a storage completion still holds a reference for a
  // moment, so that the next make_manager() makes a new one.
  volume_manager_shutdown(manager_);
  g_object_unref(manager_);
  manager_ = nullptr;
}

void StorageFixture::on_storage_signal(VolumeManager *, const gchar *storage_id, gboolean value, gpointer data) {
  auto *c = static_cast<Connection *>(data);
  c->fixture->record(c->signal, storage_id, value);
}

void StorageFixture::record(const char *signal, const char *storage_id, gboolean value) {
  // The texts are copied, so a record does not depend on the signal's arguments after the handler
  // returns.
  notifier_.update([&] { emitted_.push_back({signal, storage_id ? storage_id : "", value != FALSE}); });
}

bool StorageFixture::sync() {
  // Events of one producer are handled in order, so once the marker's
  // signal is seen every earlier event has been handled.
  const std::string marker = kMarkerPrefix + std::to_string(markers_++);
  StorageReport r;
  r.disk_id = marker.c_str();
  r.mount_point = "/nonexistent";
  publisher_.storage(r);
  bool ok = notifier_.wait_until([&] {
    for (const Emitted &e : emitted_) if (e.storage_id == marker) return true;
    return false;
  });
  // Checked after the marker is seen, since handling the earlier events can add jobs to the queue.
  ok = ok && wait_for([&] { return is_job_queue_empty(queue_) != FALSE; });
  return ok;
}

void StorageFixture::report(const StorageReport &r) {
  publisher_.storage(r);
  // A timeout is reported as a test failure here, not returned to the caller.
  EXPECT_TRUE(sync());
}

void StorageFixture::indexer(const char *status, const char *data) {
  publisher_.indexer(status, data);
  EXPECT_TRUE(sync());
}

bool StorageFixture::add_ready_storage(const std::string &disk_id, const std::string &mount_point) {
  auto setups_of_disk = [&] {
    size_t n = 0;
    for (const auto &c : service_.calls("Setup")) n += c.storage_id == disk_id;
    return n;
  };
  // Counted before publishing, because the service keeps earlier calls: if this disk already had
  // one Setup call, the wait below ends at the second.
  const size_t setups = setups_of_disk();
  StorageReport r;
  r.disk_id = disk_id.c_str();
  r.mount_point = mount_point.c_str();
  publisher_.storage(r);
  // Listed, its set-up call received, and its completion handled.
  if (!wait_for([&] { return setups_of_disk() > setups; })) return false;
  // The path is null until the manager lists the storage, so both conditions are needed to know
  // that the set-up is over.
  if (!wait_for([&] {
        g_autofree gchar *path = volume_manager_get_path(manager_, disk_id.c_str());
        return path && !volume_manager_is_setup_pending(manager_, disk_id.c_str());
      }))
    return false;
  // Waits once more, so that signals resulting from the completed set-up are in emitted_ when the
  // test goes on.
  return sync();
}

std::vector<Emitted> StorageFixture::emitted() {
  std::vector<Emitted> out;
  notifier_.update([&] {
    // rfind() from position 0 is a prefix test: "sync-marker-3" gives 0 and is left out, while
    // "disk1" gives npos and is kept.
    for (const Emitted &e : emitted_)
      if (e.storage_id.rfind(kMarkerPrefix, 0) != 0) out.push_back(e);
  });
  return out;
}

std::vector<Emitted> StorageFixture::take_emitted() {
  std::vector<Emitted> out = emitted();
  // The markers are cleared as well, although they are not returned.
  notifier_.update([&] { emitted_.clear(); });
  return out;
}

// Counts from the last take_emitted() on, without markers, so signals recorded before the call
// count too.
bool StorageFixture::wait_for_emitted(size_t n, std::chrono::milliseconds timeout) {
  return notifier_.wait_until([&] {
    size_t count = 0;
    for (const Emitted &e : emitted_)
      if (e.storage_id.rfind(kMarkerPrefix, 0) != 0) ++count;
    return count >= n;
  }, timeout);
}

}  // namespace rectest
