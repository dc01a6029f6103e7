// StorageStatus events as the event service delivers them.
#include "support/status_collector.h"

namespace rectest {

namespace {
// Subscribes to storage status events and stores each one as a plain map of these keys, in arrival
// order, so that tests can look up or await events by DiskID. The constructor sends probe events
// of its own until one comes back through the subscription. on_event() appends to events_ and the
// query methods scan it, all under notifier_'s lock. Nothing is removed from events_, so positions
// in it stay valid.
const char *const kKeys[] = {"DiskMountPoint", "DiskID",       "DiskAvailable", "DiskRemoved",
                             "DiskFull",       "DiskLocked",   "DiskReadOnly",  "DiskStorageDisk"};
}  // namespace

StatusCollector::StatusCollector() : consumer_(evsvc_consumer_new("test-status-collector")) {
  EvsvcExpression *e = evsvc_expression_new();
  evsvc_expression_add_key_value(e, "Category", "Storage");
  evsvc_expression_add_key_value(e, "EventName", "StorageStatus");
  evsvc_consumer_subscribe(consumer_, e, on_event, this);
  evsvc_expression_free(e);
  // Live once an event of our own gets through.
  EvsvcProducer *producer = evsvc_producer_new("test-status-probe");
  EvsvcDeclaration *d = evsvc_declaration_new(1);
  const guint id = evsvc_producer_declare(producer, d);
  evsvc_declaration_free(d);
  wait_for([&] { return evsvc_producer_declaration_complete(producer, id) != FALSE; });
  // A probe sent before the subscription is live may be lost, so it is sent again, at most 100
  // times with a wait of 100 ms each, about 10 seconds in all.
  for (int attempt = 0; attempt < 100; ++attempt) {
    EvsvcEvent *ev = evsvc_event_new();
    evsvc_set_event_value(ev, "Category", "Storage");
    evsvc_set_event_value(ev, "EventName", "StorageStatus");
    evsvc_set_event_value(ev, "DiskID", "probe");
    evsvc_producer_send_async(producer, ev);
    evsvc_free_event(ev);
    // The probes stay in events_ under the id "probe", so a test should use other ids for its
    // disks.
    if (wait_count("probe", 1, nullptr, std::chrono::milliseconds(100))) break;
  }
  evsvc_producer_free(producer);
}

StatusCollector::~StatusCollector() { evsvc_consumer_free(consumer_); }

void StatusCollector::on_event(EvsvcEvent *event, gpointer data) noexcept {
  auto *self = static_cast<StatusCollector *>(data);
  StatusKeys keys;
  // A key that the event lacks is left out of the map, not stored as empty. Keys outside kKeys are
  // dropped, so wait_match() cannot find them.
  for (const char *k : kKeys)
    if (const gchar *v = evsvc_get_event_value(event, k)) keys[k] = v;
  evsvc_free_event(event);
  self->notifier_.update([&] { self->events_.push_back(std::move(keys)); });
}

std::vector<StatusKeys> StatusCollector::of(const std::string &disk_id) {
  std::vector<StatusKeys> out;
  notifier_.update([&] {
    for (const StatusKeys &k : events_) {
      auto it = k.find("DiskID");
      if (it != k.end() && it->second == disk_id) out.push_back(k);
    }
  });
  return out;
}

bool StatusCollector::wait_count(const std::string &disk_id, size_t n, StatusKeys *nth,
                                 std::chrono::milliseconds timeout) {
  bool ok = notifier_.wait_until([&] {
    size_t count = 0;
    for (const StatusKeys &k : events_) {
      auto it = k.find("DiskID");
      // The count rises only for events of this disk, and n counts from 1. The match is copied to
      // nth while the lock is still held.
      if (it != k.end() && it->second == disk_id && ++count == n) {
        if (nth) *nth = k;
        return true;
      }
    }
    return false;
  }, timeout);
  return ok;
}

bool StatusCollector::wait_match(const std::string &disk_id, const StatusKeys &want, size_t skip,
                                 std::chrono::milliseconds timeout) {
  return notifier_.wait_until([&] {
    size_t seen = 0;
    for (const StatusKeys &k : events_) {
      auto it = k.find("DiskID");
      // seen rises only for events of this disk. With skip = 2 the first two (seen 0 and 1) are
      // passed over and the third is the first to be compared.
      if (it == k.end() || it->second != disk_id || seen++ < skip) continue;
      bool all = true;
      for (const auto &[key, value] : want) {
        auto f = k.find(key);
        // Every wanted pair must be present and equal; further keys in the event are ignored.
        all = all && f != k.end() && f->second == value;
      }
      if (all) return true;
    }
    return false;
  }, timeout);
}

}  // namespace rectest
