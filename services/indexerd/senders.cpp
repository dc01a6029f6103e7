// Credentials of the event senders, cached per unique name. The event
// service's thread asks (recorder(), storage_service()); the main context
// follows the names leaving the bus and the storage service's owner.
#include "senders.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "common.h"

namespace indexerd {

namespace {

constexpr const char kStorageName[] = "com.quor.Storage";
constexpr gint64 kGoneKeptUs = 10 * G_USEC_PER_SEC;  // a name's last events may still be queued
constexpr gint64 kFailureLogUs = 5 * G_USEC_PER_SEC;
constexpr size_t kMaxPeers = 8192;  // far above the bus's connection limit
constexpr gint kCallTimeoutMs = 5000;

GVariant *bus_call(GDBusConnection *bus, const char *method, const char *name, const char *reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, g_variant_new("(s)", name), G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
}

void name_owner_changed_cb(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                           GVariant *parameters, gpointer self) noexcept {
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  static_cast<Senders *>(self)->on_name_owner_changed(name, old_owner, new_owner);
}

void storage_appeared_cb(GDBusConnection *, const gchar *, const gchar *owner, gpointer self) noexcept {
  static_cast<Senders *>(self)->on_storage_owner(owner);
}

void storage_vanished_cb(GDBusConnection *, const gchar *, gpointer self) noexcept {
  static_cast<Senders *>(self)->on_storage_owner(nullptr);
}

gboolean sweep_cb(gpointer self) noexcept {
  static_cast<Senders *>(self)->sweep();
  return G_SOURCE_CONTINUE;
}

}  // namespace

Senders::Senders(std::string recorder_group) : recorder_group_(std::move(recorder_group)), self_(getuid()) {}

Senders::~Senders() { stop(); }

bool Senders::start(std::string *error) {
  GError *gerror = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &gerror);
  if (!bus_) {
    *error = std::string("Cannot connect to the system bus: ") + gerror->message;
    g_error_free(gerror);
    return false;
  }
  struct group grp, *found = nullptr;
  char buffer[4096];
  if (!recorder_group_.empty() && getgrnam_r(recorder_group_.c_str(), &grp, buffer, sizeof buffer, &found) == 0 &&
      found) {
    has_group_ = true;
    group_ = found->gr_gid;
  } else {
    IDX_LOG(G_LOG_LEVEL_INFO, "The recorder group %s does not exist: recording events are taken from root only",
            recorder_group_.c_str());
  }
  // Before any event is checked: the bus handles this connection's match
  // rule before its later credential questions.
  name_changes_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                     "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, name_owner_changed_cb, this, nullptr);
  storage_watch_ = g_bus_watch_name_on_connection(bus_, kStorageName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  storage_appeared_cb, storage_vanished_cb, this, nullptr);
  sweep_timer_ = g_timeout_add_seconds(5, sweep_cb, this);
  return true;
}

void Senders::stop() {
  if (sweep_timer_) g_source_remove(sweep_timer_);
  sweep_timer_ = 0;
  if (storage_watch_) g_bus_unwatch_name(storage_watch_);
  storage_watch_ = 0;
  if (bus_ && name_changes_) g_dbus_connection_signal_unsubscribe(bus_, name_changes_);
  name_changes_ = 0;
  g_clear_object(&bus_);
}

guint64 Senders::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

void Senders::on_name_owner_changed(const char *name, const char *, const char *new_owner) {
  if (name[0] != ':' || new_owner[0] != '\0') return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(name);
  if (it != peers_.end()) it->second.gone_at = g_get_monotonic_time();
}

void Senders::on_storage_owner(const char *owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (owner) {
    storage_owner_ = owner;
  } else if (!storage_owner_.empty()) {
    last_storage_owner_ = storage_owner_;
    storage_gone_at_ = g_get_monotonic_time();
    storage_owner_.clear();
  }
}

void Senders::sweep() {
  const gint64 now = g_get_monotonic_time();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = peers_.begin(); it != peers_.end();)
    it = it->second.gone_at != 0 && now - it->second.gone_at > kGoneKeptUs ? peers_.erase(it) : std::next(it);
}

bool Senders::lookup(const std::string &name, Peer *out) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(name);
    if (it != peers_.end() && !it->second.pending) {
      *out = it->second;
      return true;
    }
    if (it == peers_.end()) {
      // Held while asking, so that the name's leaving, seen meanwhile on the
      // main context, marks it.
      if (peers_.size() >= kMaxPeers) {
        for (auto p = peers_.begin(); p != peers_.end();) p = p->second.gone_at != 0 ? peers_.erase(p) : std::next(p);
        if (peers_.size() >= kMaxPeers) peers_.clear();
      }
      peers_.emplace(name, Peer());
    }
  }
  GVariant *reply = bus_call(bus_, "GetConnectionCredentials", name.c_str(), "(a{sv})");
  if (!reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(name);
    if (it != peers_.end() && it->second.pending) peers_.erase(it);
    return false;
  }
  Peer peer;
  peer.pending = false;
  GVariant *dict = g_variant_get_child_value(reply, 0);
  bool has_uid = g_variant_lookup(dict, "UnixUserID", "u", &peer.uid);
  g_variant_lookup(dict, "ProcessID", "u", &peer.pid);
  if (GVariant *groups = g_variant_lookup_value(dict, "UnixGroupIDs", G_VARIANT_TYPE("au"))) {
    gsize n = 0;
    const guint32 *ids = static_cast<const guint32 *>(g_variant_get_fixed_array(groups, &n, sizeof(guint32)));
    peer.groups.assign(ids, ids + n);
    peer.has_groups = true;
    g_variant_unref(groups);
  }
  g_variant_unref(dict);
  g_variant_unref(reply);
  if (!has_uid) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(name);
  if (it != peers_.end()) {
    peer.gone_at = it->second.gone_at;
    peer.warned = it->second.warned;
    peer.recorder = it->second.recorder;
    it->second = peer;
  }
  *out = peer;
  return true;
}

bool Senders::in_recorder_group(const Peer &peer) {
  if (!has_group_) return false;
  if (peer.has_groups) {
    for (guint32 g : peer.groups)
      if (g == group_) return true;
    return false;
  }
  // The bus gave no groups: the user's primary and supplementary ones.
  struct passwd pw, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(peer.uid, &pw, buffer, sizeof buffer, &found) != 0 || !found) return false;
  if (found->pw_gid == group_) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return false;
  }
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == group_) return true;
  return false;
}

bool Senders::first_refusal(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++refused_;
  auto it = peers_.find(name);
  if (it != peers_.end()) {
    if (it->second.warned) return false;
    it->second.warned = true;
    return true;
  }
  // A sender that already left: its refusals are counted, and told of at
  // most every few seconds.
  ++lookup_failures_;
  const gint64 now = g_get_monotonic_time();
  if (lookup_failures_logged_at_ != 0 && now - lookup_failures_logged_at_ < kFailureLogUs) return false;
  lookup_failures_logged_at_ = now;
  return true;
}

bool Senders::recorder(const char *sender) {
  if (!sender) return true;
  {
    // The usual case, once per event: a sender already let through.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(sender);
    if (it != peers_.end() && !it->second.pending && it->second.recorder == 1) return true;
  }
  Peer peer;
  if (!lookup(sender, &peer)) {
    if (first_refusal(sender))
      IDX_LOG(G_LOG_LEVEL_WARNING, "Recording events from %s refused: the bus does not know the sender", sender);
    return false;
  }
  if (peer.recorder < 0) {
    // Decided once per sender: the group look-up may ask the user database.
    peer.recorder = peer.uid == 0 || peer.uid == self_ || in_recorder_group(peer) ? 1 : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(sender);
    if (it != peers_.end() && !it->second.pending) it->second.recorder = peer.recorder;
  }
  if (peer.recorder == 1) return true;
  if (first_refusal(sender))
    IDX_LOG(G_LOG_LEVEL_WARNING, "Recording events from %s (uid %u) refused: not root nor in the group %s", sender,
            peer.uid, recorder_group_.c_str());
  return false;
}

std::string Senders::current_storage_owner(bool refresh) {
  if (refresh) {
    // The watch may lag behind: the owner's first reports can come first.
    if (GVariant *reply = bus_call(bus_, "GetNameOwner", kStorageName, "(s)")) {
      const gchar *owner = nullptr;
      g_variant_get(reply, "(&s)", &owner);
      std::lock_guard<std::mutex> lock(mutex_);
      storage_owner_ = owner;
      g_variant_unref(reply);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return storage_owner_;
}

bool Senders::storage_service(const char *sender) {
  if (!sender) return true;
  Peer peer;
  const bool known = lookup(sender, &peer);
  auto same_process = [&](const std::string &owner) {
    Peer o;
    return known && !owner.empty() && lookup(owner, &o) && o.pid != 0 && o.pid == peer.pid && o.uid == peer.uid;
  };
  const std::string owner = current_storage_owner(false);
  if (same_process(owner)) return true;
  const std::string fresh = current_storage_owner(true);
  if (fresh != owner && same_process(fresh)) return true;
  if (fresh.empty()) {
    // The service's last reports as it stops may come after its name went.
    std::string last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (g_get_monotonic_time() - storage_gone_at_ < kGoneKeptUs) last = last_storage_owner_;
    }
    if (same_process(last)) return true;
  }
  if (first_refusal(sender))
    IDX_LOG(G_LOG_LEVEL_WARNING, "Storage reports from %s (pid %u) refused: it is not the owner of %s", sender,
            peer.pid, kStorageName);
  return false;
}

}  // namespace indexerd
