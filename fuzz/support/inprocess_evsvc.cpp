/* The event service's transport for the fuzz targets: the client's own
 * event, expression and declaration code (evsvc.cpp) over an in-process
 * service instead of the bus. Events the library sends are counted and
 * dropped; fuzz_evsvc_deliver() plays the part of the service thread. */
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "evsvc_internal.h"
#include "support/fuzz_platform.h"

namespace evsvc {

struct Subscription {
  guint id;
  const void *owner;
  std::vector<Term> terms;
  EvsvcCallback cb;
  gpointer user_data;
};

namespace {

std::mutex service_mutex;  // guards service and service_refs
Service *service = nullptr;
unsigned service_refs = 0;
std::atomic<guint64> next_instance{1};
std::atomic<guint64> sent{0};

std::mutex subscriptions_mutex;  // guards subscriptions and next_subscription
std::map<guint, std::shared_ptr<Subscription>> subscriptions;
guint next_subscription = 1;

}  // namespace

static bool subscription_alive(guint id) {
  std::lock_guard<std::mutex> lock(subscriptions_mutex);
  return subscriptions.count(id) != 0;
}

static std::vector<std::shared_ptr<Subscription>> subscription_snapshot() {
  std::lock_guard<std::mutex> lock(subscriptions_mutex);
  std::vector<std::shared_ptr<Subscription>> subs;
  for (auto &entry : subscriptions) subs.push_back(entry.second);
  return subs;
}

Service *Service::acquire() {
  std::lock_guard<std::mutex> lock(service_mutex);
  if (service == nullptr) service = new Service();
  service_refs++;
  return service;
}

void Service::release() {
  std::lock_guard<std::mutex> lock(service_mutex);
  if (service != this || service_refs == 0) return;
  if (--service_refs > 0) return;
  service = nullptr;
  delete this;
}

guint64 Service::new_instance() { return next_instance.fetch_add(1); }

Service::Service() : context_(nullptr) {}

Service::~Service() = default;

bool Service::connected() { return true; }

void Service::send(SendState &state, const std::vector<Entry> &, const std::string &) {
  std::lock_guard<std::mutex> lock(state.mutex);
  sent.fetch_add(1);
}

guint Service::subscribe(const void *owner, std::vector<Term> terms, EvsvcCallback cb, gpointer user_data,
                         EvsvcGapCallback gap_cb) {
  // No gaps in process: nothing is dropped on the way.
  if (gap_cb) return 0;
  std::lock_guard<std::mutex> lock(subscriptions_mutex);
  guint id = next_subscription++;
  auto sub = std::make_shared<Subscription>();
  *sub = Subscription{id, owner, std::move(terms), cb, user_data};
  subscriptions.emplace(id, std::move(sub));
  return id;
}

void Service::unsubscribe(const void *owner, guint id) {
  std::lock_guard<std::mutex> lock(subscriptions_mutex);
  auto it = subscriptions.find(id);
  if (it != subscriptions.end() && it->second->owner == owner) subscriptions.erase(it);
}

// Nothing is ever queued here, so no drop waits to be warned of.
void flush_full_warning_locked(SendState &, std::vector<std::string> &) {}

void Service::unsubscribe_all(const void *owner) {
  std::lock_guard<std::mutex> lock(subscriptions_mutex);
  for (auto it = subscriptions.begin(); it != subscriptions.end();)
    it = it->second->owner == owner ? subscriptions.erase(it) : std::next(it);
}

}  // namespace evsvc

void fuzz_evsvc_deliver(const EvsvcEvent *event) {
  for (const auto &sub : evsvc::subscription_snapshot()) {
    // As the service: no callback of a subscription once it has ended.
    if (!evsvc::matches(sub->terms, event->entries) || !evsvc::subscription_alive(sub->id)) continue;
    auto *copy = new _EvsvcEvent();
    copy->entries = event->entries;
    copy->data = event->data;
    sub->cb(copy, sub->user_data);
  }
}

guint64 fuzz_evsvc_sent_count() { return evsvc::sent.load(); }

gsize fuzz_evsvc_subscription_count() { return evsvc::subscription_snapshot().size(); }
