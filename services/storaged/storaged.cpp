// recindexer-storaged: the storage service for storages that are plain
// directories.
//
// It owns com.quor.Storage on the system bus and serves com.quor.Storage1 at
// /com/quor/Storage for the platform's storage client (Setup, Release,
// NotifyReadWriteError), plus Eject, Insert and ListStorages for operators
// and the recindexer tool. A set-up belongs to its application identifier
// and the bus connection that made it, and one connection holds at most
// kMaxSetupsPerClient of them; it ends with a Release from that connection
// or when the connection leaves the bus. It publishes one StorageStatus
// event per storage on the event service at start, on every change, again
// shortly after a new client joins the bus (whose subscription may have
// missed the first ones) and every announce period, and "Exiting" for every
// storage when it stops.
//
// Everything runs on the default main context of the main thread: D-Bus
// calls, timers and signal handlers. No locks.
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "evsvc.h"

namespace {

constexpr const char kBusName[] = "com.quor.Storage";
constexpr const char kObjectPath[] = "/com/quor/Storage";
constexpr const char kErrorFailed[] = "com.quor.Storage1.Error.Failed";
constexpr const char kErrorLimits[] = "org.freedesktop.DBus.Error.LimitsExceeded";
// Set-ups one bus connection may hold over all storages: a client's
// requests build no unbounded state, and an Eject waits for real users only.
constexpr size_t kMaxSetupsPerClient = 64;
constexpr size_t kMaxAppIdBytes = 255;
// 16 shifted left by 20 bits is 16777216 bytes. It holds for a storage unless --min-free or the
// min-free key of its config group replaces it.
constexpr guint64 kDefaultMinFree = 16ull << 20;

// GDBus checks incoming calls against this XML before handle_method runs, so the argument types
// here and the format strings there must change together. A ListStorages entry carries, in order,
// the id, the path, the status keys, the free bytes, the total bytes and the number of users.
constexpr const char kIntrospection[] =
    "<node>"
    "  <interface name='com.quor.Storage1'>"
    "    <method name='Setup'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "      <arg type='s' name='app_id' direction='in'/>"
    "      <arg type='s' name='path' direction='in'/>"
    "    </method>"
    "    <method name='Release'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "      <arg type='s' name='app_id' direction='in'/>"
    "      <arg type='s' name='path' direction='in'/>"
    "    </method>"
    "    <method name='NotifyReadWriteError'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "    </method>"
    "    <method name='Eject'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "    </method>"
    "    <method name='Insert'>"
    "      <arg type='s' name='storage_id' direction='in'/>"
    "    </method>"
    "    <method name='ListStorages'>"
    "      <arg type='a(ssa{ss}ttu)' name='storages' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// The texts of one StorageStatus event, in the order the keys are sent.
struct Status {
  // These are the values that can differ between two events of one storage. The id and the
  // DiskStorageDisk text stay constant and are added in publish.
  std::string mount_point, available, removed, full, locked, read_only;
  // Decides whether a periodic check publishes anything, so a field added to Status must be
  // compared here too, or a change in it alone waits for the next announcement.
  bool operator==(const Status &o) const {
    return mount_point == o.mount_point && available == o.available && removed == o.removed && full == o.full &&
           locked == o.locked && read_only == o.read_only;
  }
  bool operator!=(const Status &o) const { return !(*this == o); }
};

struct Storage {
  std::string id;
  std::string path;
  guint64 min_free_bytes = kDefaultMinFree;
  double min_free_percent = 0;
  // (application id, bus name that set it up): one set-up per application
  // and connection, so no client takes over or ends another's.
  std::set<std::pair<std::string, std::string>> users;
  bool ejecting = false;                     // told to eject; released once nobody uses it
  bool ejected = false;                      // ejected and released
  bool shutting_down = false;
  // Refreshed by measure and returned by ListStorages. They are not part of Status, so free space
  // that moves without crossing a threshold causes no event.
  guint64 free_bytes = 0, total_bytes = 0;
  // The status most recently handed to the event service, written only by publish. check compares
  // new measurements with it and also reads it to learn whether Exiting has been reported.
  Status last;
  bool published = false;
};

struct Service {
  std::vector<std::unique_ptr<Storage>> storages;
  GMainLoop *loop = nullptr;
  GDBusConnection *connection = nullptr;
  GDBusNodeInfo *introspection = nullptr;
  guint owner_id = 0;
  guint registration_id = 0;
  guint name_changes = 0;
  std::map<std::string, guint> watches;  // bus name of a user -> name watch
  std::set<std::string> refused;          // clients told of the set-up limit (logged once each)
  EvsvcProducer *producer = nullptr;
  guint declaration = 0;
  guint interval = 2;  // seconds between re-checks
  guint announce = 5;  // seconds between republishing every storage (0: never)
  guint burst_source = 0;
  guint late_burst_source = 0;
  guint declaration_poll = 0;  // until the declaration completes
  int exit_status = 0;
  bool verbose = false;
};

const char *yes_no(bool b) { return b ? "Yes" : "No"; }

Storage *find_storage(Service *svc, const char *id) {
  for (auto &s : svc->storages)
    if (s->id == id) return s.get();
  return nullptr;
}

// Sizes such as 16M, 2G, 512K, 1KiB or plain bytes: decimal digits alone
// (no sign, no space), then an optional unit; false for anything else or a
// size past 2^64 - 1 bytes.
bool parse_size(const char *text, guint64 *out) {
  if (text == nullptr) return false;
  size_t digits = 0;
  while (g_ascii_isdigit(text[digits])) ++digits;
  if (digits == 0 || digits > 20) return false;
  const std::string number(text, digits);
  guint64 n = 0;
  if (!g_ascii_string_to_unsigned(number.c_str(), 10, 0, G_MAXUINT64, &n, nullptr)) return false;
  const char *unit = text + digits;
  guint64 mult = 1;
  switch (g_ascii_toupper(*unit)) {
    case '\0': break;
    case 'K': mult = 1ull << 10; break;
    case 'M': mult = 1ull << 20; break;
    case 'G': mult = 1ull << 30; break;
    case 'T': mult = 1ull << 40; break;
    default: return false;
  }
  if (*unit != '\0' && unit[1] != '\0' && g_ascii_strcasecmp(unit + 1, "B") != 0 &&
      g_ascii_strcasecmp(unit + 1, "iB") != 0)
    return false;
  if (n > G_MAXUINT64 / mult) return false;
  *out = n * mult;
  return true;
}

// A percentage from 0 to 100: a finite decimal number and nothing else.
bool parse_percent(const char *text, double *out) {
  if (text == nullptr || *text == '\0' || g_ascii_isspace(*text)) return false;
  gchar *end = nullptr;
  errno = 0;
  const double v = g_ascii_strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || !(v >= 0 && v <= 100)) return false;
  *out = v;
  return true;
}

// The directory's state as the event reports it.
Status measure(Storage *s) {
  Status st;
  st.mount_point = s->path;
  st.locked = "No";
  struct stat sb;
  // An ejected storage takes this branch even though its directory still exists, so it stays
  // unavailable until Insert clears the flag.
  if (s->ejected || stat(s->path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    // Tells the two causes apart: a directory that is missing or not a directory reports removed
    // Yes, while one taken out of use through Eject reports removed No.
    const bool removed = !s->ejected;
    st.available = "No";
    st.removed = yes_no(removed);
    st.full = "No";
    st.read_only = "No";
    s->free_bytes = s->total_bytes = 0;
    return st;
  }
  // Exiting still means the directory is there. Setup accepts only Yes, so no new user can join
  // while a storage is ejecting or the service is stopping.
  st.available = (s->ejecting || s->shutting_down) ? "Exiting" : "Yes";
  st.removed = "No";
  struct statvfs vfs;
  // For root, access can succeed whatever the permission bits say, so the mode is tested as well.
  // A directory with mode 0555 has no bit in common with 0222 and counts as read-only.
  bool read_only = access(s->path.c_str(), W_OK) != 0 || (sb.st_mode & 0222) == 0;
  bool full = false;
  if (statvfs(s->path.c_str(), &vfs) == 0) {
    if (vfs.f_flag & ST_RDONLY) read_only = true;
    // f_bavail counts the blocks open to unprivileged users, leaving out those reserved for root.
    // The cast comes before the multiplication so that the product is computed in 64 bits.
    s->free_bytes = static_cast<guint64>(vfs.f_bavail) * vfs.f_frsize;
    s->total_bytes = static_cast<guint64>(vfs.f_blocks) * vfs.f_frsize;
    // Either threshold is enough, and both comparisons are strict. With 4096-byte blocks and the
    // 16M default, 4096 free blocks are not full but 4095 are. With a 5 percent limit, 40 free of
    // 1000 is 4 percent and therefore full. A limit of 0 percent never triggers.
    full = s->free_bytes < s->min_free_bytes ||
           (s->total_bytes > 0 && 100.0 * static_cast<double>(s->free_bytes) / static_cast<double>(s->total_bytes) <
                                      s->min_free_percent);
  } else {
    // When the free space cannot be read, the storage is reported full, so clients are not told
    // there is room that nobody could confirm.
    full = true;
  }
  st.full = yes_no(full);
  st.read_only = yes_no(read_only);
  return st;
}

void publish(Service *svc, Storage *s, const Status &st) {
  EvsvcEvent *event = evsvc_producer_prepare_event(svc->producer, svc->declaration);
  // Returning before last and published are updated leaves the change pending, so the next check
  // finds the same difference and tries again.
  if (event == nullptr) return;
  evsvc_set_event_value(event, "DiskMountPoint", st.mount_point.c_str());
  evsvc_set_event_value(event, "DiskID", s->id.c_str());
  evsvc_set_event_value(event, "DiskAvailable", st.available.c_str());
  evsvc_set_event_value(event, "DiskRemoved", st.removed.c_str());
  evsvc_set_event_value(event, "DiskFull", st.full.c_str());
  evsvc_set_event_value(event, "DiskLocked", st.locked.c_str());
  evsvc_set_event_value(event, "DiskReadOnly", st.read_only.c_str());
  evsvc_set_event_value(event, "DiskStorageDisk", "Yes");
  evsvc_producer_send_async(svc->producer, event);
  evsvc_free_event(event);
  // The log line depends on the previous status, so this test must come before last is
  // overwritten. Without --verbose, repeated announcements of an unchanged storage stay out of the
  // log.
  if (svc->verbose || !s->published || st != s->last)
    g_message("storage %s at %s: available %s, removed %s, full %s, read-only %s", s->id.c_str(),
              st.mount_point.c_str(), st.available.c_str(), st.removed.c_str(), st.full.c_str(),
              st.read_only.c_str());
  s->last = st;
  s->published = true;
}

// Re-measures a storage and publishes it when it changed (or always).
void check(Service *svc, Storage *s, bool always) {
  if (svc->declaration == 0) return;
  // An ejecting storage that nobody uses any more is released.
  if (s->ejecting && s->users.empty() && s->published && s->last.available == "Exiting") {
    s->ejecting = false;
    s->ejected = true;
  }
  const Status st = measure(s);
  if (always || !s->published || st != s->last) publish(svc, s, st);
}

void check_all(Service *svc, bool always) {
  for (auto &s : svc->storages) check(svc, s.get(), always);
}

gboolean on_interval(gpointer data) noexcept {
  check_all(static_cast<Service *>(data), false);
  return G_SOURCE_CONTINUE;
}

gboolean on_announce(gpointer data) noexcept {
  check_all(static_cast<Service *>(data), true);
  return G_SOURCE_CONTINUE;
}

// Republishes twice after a new client joined the bus: its event
// subscription follows its connection by a moment.
gboolean on_burst(gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  check_all(svc, true);
  // The source ends with this return, so its id is cleared. Otherwise on_name_owner_changed or
  // main would later try to remove a source that no longer exists.
  svc->burst_source = 0;
  return G_SOURCE_REMOVE;
}

gboolean on_late_burst(gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  check_all(svc, true);
  svc->late_burst_source = 0;
  return G_SOURCE_REMOVE;
}

void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                           GVariant *parameters, gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  const gchar *name, *old_owner, *new_owner;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // Unique connection names start with a colon, and a new connection has a new owner but no old
  // one. Well-known names changing hands and clients leaving the bus are ignored here.
  if (name[0] != ':' || old_owner[0] != '\0' || new_owner[0] == '\0') return;
  // Both timers follow the latest client, which covers the earlier ones,
  // and are removed before the producer goes.
  if (svc->burst_source != 0) g_source_remove(svc->burst_source);
  // Each new client restarts both delays. If clients join at 0 ms and 200 ms, the bursts run at
  // about 450 ms and 1200 ms, once for both of them.
  svc->burst_source = g_timeout_add(250, on_burst, svc);
  if (svc->late_burst_source != 0) g_source_remove(svc->late_burst_source);
  svc->late_burst_source = g_timeout_add(1000, on_late_burst, svc);
}

// A user's bus connection went away: its set-ups end with it.
void on_user_vanished(GDBusConnection *, const gchar *name, gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  for (auto &s : svc->storages) {
    for (auto it = s->users.begin(); it != s->users.end();) {
      if (it->second == name) {
        g_message("storage %s: %s left the bus, its set-up for %s ends", s->id.c_str(), name, it->first.c_str());
        it = s->users.erase(it);
      } else {
        ++it;
      }
    }
    check(svc, s.get(), false);
  }
  svc->refused.erase(name);
  auto w = svc->watches.find(name);
  if (w != svc->watches.end()) {
    const guint id = w->second;
    svc->watches.erase(w);
    g_bus_unwatch_name(id);
  }
}

// The set-ups that one client (bus name) holds over all storages.
size_t setups_of(Service *svc, const std::string &client) {
  size_t n = 0;
  for (auto &s : svc->storages)
    for (const auto &u : s->users) n += u.second == client ? 1 : 0;
  return n;
}

// A sender that is already watched is skipped, since a second watch would overwrite the stored id
// of the first and leave nothing to unwatch it by.
void watch_user(Service *svc, const char *sender) {
  if (sender == nullptr || svc->watches.count(sender) != 0) return;
  svc->watches[sender] = g_bus_watch_name_on_connection(svc->connection, sender, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                        nullptr, on_user_vanished, svc, nullptr);
}

void handle_method(GDBusConnection *, const gchar *sender, const gchar *, const gchar *, const gchar *method,
                   GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  if (g_strcmp0(method, "ListStorages") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ssa{ss}ttu)"));
    for (auto &s : svc->storages) {
      const Status st = measure(s.get());
      GVariantBuilder keys;
      g_variant_builder_init(&keys, G_VARIANT_TYPE("a{ss}"));
      const std::pair<const char *, const std::string *> pairs[] = {
          {"DiskAvailable", &st.available}, {"DiskRemoved", &st.removed},   {"DiskFull", &st.full},
          {"DiskLocked", &st.locked},       {"DiskReadOnly", &st.read_only},
      };
      for (const auto &[k, v] : pairs) g_variant_builder_add(&keys, "{ss}", k, v->c_str());
      g_variant_builder_add(&list, "(ssa{ss}ttu)", s->id.c_str(), s->path.c_str(), &keys, s->free_bytes,
                            s->total_bytes, static_cast<guint32>(s->users.size()));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssa{ss}ttu))", &list));
    return;
  }

  const gchar *id = nullptr;
  const gchar *app = nullptr;
  if (g_strcmp0(method, "Setup") == 0 || g_strcmp0(method, "Release") == 0)
    g_variant_get(parameters, "(&s&s&s)", &id, &app, nullptr);
  else
    g_variant_get(parameters, "(&s)", &id);
  Storage *s = find_storage(svc, id);
  if (s == nullptr) {
    g_autofree gchar *msg = g_strdup_printf("No storage “%s”", id);
    g_dbus_method_invocation_return_dbus_error(invocation, kErrorFailed, msg);
    return;
  }

  if (g_strcmp0(method, "Setup") == 0) {
    if (app[0] == '\0' || strlen(app) > kMaxAppIdBytes) {
      g_dbus_method_invocation_return_dbus_error(invocation, kErrorFailed,
                                                 "The application identifier is empty or too long");
      return;
    }
    const std::string client = sender != nullptr ? sender : "";
    const auto key = std::make_pair(std::string(app), client);
    if (s->users.count(key) == 0 && setups_of(svc, client) >= kMaxSetupsPerClient) {
      if (svc->refused.insert(client).second)
        g_warning("storage %s: %s holds %zu set-ups, the most a client may; refusing more", id, client.c_str(),
                  kMaxSetupsPerClient);
      g_autofree gchar *msg = g_strdup_printf("A client may hold at most %zu set-ups", kMaxSetupsPerClient);
      g_dbus_method_invocation_return_dbus_error(invocation, kErrorLimits, msg);
      return;
    }
    const Status st = measure(s);
    if (st.available != "Yes") {
      g_autofree gchar *msg = g_strdup_printf("Storage “%s” is not available (%s)", id, st.available.c_str());
      g_dbus_method_invocation_return_dbus_error(invocation, kErrorFailed, msg);
      return;
    }
    if (s->users.insert(key).second) g_message("storage %s: set up for %s (%zu users)", id, app, s->users.size());
    watch_user(svc, sender);
  } else if (g_strcmp0(method, "Release") == 0) {
    // A client releases its own set-up only.
    const auto key = std::make_pair(std::string(app), std::string(sender != nullptr ? sender : ""));
    if (s->users.erase(key) == 0) {
      bool other = false;
      for (const auto &u : s->users) other = other || u.first == app;
      g_autofree gchar *msg = other ? g_strdup_printf("Storage “%s” was set up for “%s” by another client", id, app)
                                    : g_strdup_printf("Storage “%s” is not set up for “%s”", id, app);
      g_dbus_method_invocation_return_dbus_error(invocation, kErrorFailed, msg);
      return;
    }
    g_message("storage %s: released by %s (%zu users)", id, app, s->users.size());
  } else if (g_strcmp0(method, "NotifyReadWriteError") == 0) {
    g_warning("storage %s: a client could not read or write", id);
  } else if (g_strcmp0(method, "Eject") == 0) {
    s->ejecting = true;
    g_message("storage %s: ejecting", id);
  } else if (g_strcmp0(method, "Insert") == 0) {
    s->ejecting = false;
    s->ejected = false;
    g_message("storage %s: inserted", id);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The release of an ejecting storage follows the Exiting report.
  check(svc, s, false);
  if (s->ejecting) check(svc, s, false);
}

// The two null entries are the property getter and setter, which the interface does not need
// because it declares no properties.
const GDBusInterfaceVTable kVtable = {handle_method, nullptr, nullptr, {nullptr}};

// GDBus calls this once connected but before it requests the name, so the object is already
// registered when clients can first reach the service by name.
void on_bus_acquired(GDBusConnection *connection, const gchar *, gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  svc->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  g_autoptr(GError) error = nullptr;
  svc->registration_id = g_dbus_connection_register_object(
      connection, kObjectPath, svc->introspection->interfaces[0], &kVtable, svc, nullptr, &error);
  if (svc->registration_id == 0) {
    g_printerr("recindexer-storaged: cannot register %s: %s\n", kObjectPath, error->message);
    svc->exit_status = 1;
    g_main_loop_quit(svc->loop);
    return;
  }
  svc->name_changes = g_dbus_connection_signal_subscribe(
      connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, svc, nullptr);
}

void on_name_acquired(GDBusConnection *, const gchar *name, gpointer) noexcept {
  g_message("owns %s", name);
}

void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  if (connection == nullptr)
    g_printerr("recindexer-storaged: no system bus\n");
  else
    g_printerr("recindexer-storaged: the bus refused us %s: its policy (dbus-1/system.d/%s.conf) is missing or "
               "does not allow user %s (or another storage service owns the name)\n",
               name, name, g_get_user_name());
  svc->exit_status = 1;
  g_main_loop_quit(svc->loop);
}

gboolean on_stop_signal(gpointer data) noexcept {
  auto *svc = static_cast<Service *>(data);
  g_message("stopping");
  g_main_loop_quit(svc->loop);
  // The source is kept because main removes both signal sources by id after the loop. Only the
  // loop is stopped here, so the Exiting events are sent from main and not from a signal callback.
  return G_SOURCE_CONTINUE;
}

// The single entry point for storages from the config file and the command line, so the rules on
// ids, paths and duplicates hold across both. On failure it sets error and adds nothing.
bool add_storage(Service *svc, const char *id, const char *path, guint64 min_free, double min_percent,
                 GError **error) {
  if (id == nullptr || *id == '\0' || !g_utf8_validate(id, -1, nullptr) || strchr(id, '/') != nullptr ||
      strchr(id, ',') != nullptr) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Invalid storage id “%s”", id ? id : "");
    return false;
  }
  if (path == nullptr || !g_path_is_absolute(path)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Storage “%s”: the path must be absolute", id);
    return false;
  }
  if (find_storage(svc, id) != nullptr) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Storage “%s” given twice", id);
    return false;
  }
  auto s = std::make_unique<Storage>();
  s->id = id;
  // Tidies the text of the path without resolving symbolic links, so "/data/../video/" becomes
  // "/video". The cleaned form is what events and ListStorages report as the mount point.
  g_autofree gchar *canonical = g_canonicalize_filename(path, nullptr);
  s->path = canonical;
  s->min_free_bytes = min_free;
  s->min_free_percent = min_percent;
  svc->storages.push_back(std::move(s));
  return true;
}

// A group per storage: id (default: the group name), path, and the
// optional thresholds min-free (a size) and min-free-percent.
bool load_config(Service *svc, const char *file, guint64 min_free, double min_percent, GError **error) {
  g_autoptr(GKeyFile) kf = g_key_file_new();
  if (!g_key_file_load_from_file(kf, file, G_KEY_FILE_NONE, error)) return false;
  gsize n = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, &n);
  for (gsize i = 0; i < n; ++i) {
    g_autofree gchar *id = g_key_file_get_string(kf, groups[i], "id", nullptr);
    g_autofree gchar *path = g_key_file_get_string(kf, groups[i], "path", error);
    if (path == nullptr) return false;
    guint64 mf = min_free;
    g_autofree gchar *mf_text = g_key_file_get_string(kf, groups[i], "min-free", nullptr);
    if (mf_text != nullptr && !parse_size(mf_text, &mf)) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                  "[%s] min-free: “%s” is no size (digits and an optional K, M, G or T, at most 2^64-1 bytes)",
                  groups[i], mf_text);
      return false;
    }
    double pct = min_percent;
    g_autofree gchar *pct_text = g_key_file_get_string(kf, groups[i], "min-free-percent", nullptr);
    if (pct_text != nullptr && !parse_percent(pct_text, &pct)) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                  "[%s] min-free-percent: a number from 0 to 100, not “%s”", groups[i], pct_text);
      return false;
    }
    if (!add_storage(svc, id != nullptr ? id : groups[i], path, mf, pct, error)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Service svc;
  g_autofree gchar *config = nullptr;
  g_auto(GStrv) volumes = nullptr;
  g_autofree gchar *min_free_text = nullptr;
  g_autofree gchar *min_percent_text = nullptr;
  double min_percent = 0;
  gint interval = 2, announce = 5;
  gboolean verbose = FALSE, version = FALSE;
  const GOptionEntry entries[] = {
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config,
       "Storages from FILE: one group per storage with the keys id (default: the group name), path, and optionally "
       "min-free and min-free-percent",
       "FILE"},
      {"volume", 'v', 0, G_OPTION_ARG_STRING_ARRAY, &volumes,
       "A storage with identifier ID in directory PATH (repeatable)", "ID=PATH"},
      {"min-free", 0, 0, G_OPTION_ARG_STRING, &min_free_text,
       "A storage with less free space than SIZE (bytes, or with K, M, G, T) is reported full (default 16M)",
       "SIZE"},
      {"min-free-percent", 0, 0, G_OPTION_ARG_STRING, &min_percent_text,
       "A storage with less free space than PERCENT of its size is reported full (default 0)", "PERCENT"},
      {"interval", 'i', 0, G_OPTION_ARG_INT, &interval,
       "Re-check every storage every SECONDS (default 2); read and write errors re-check at once", "SECONDS"},
      {"announce", 'a', 0, G_OPTION_ARG_INT, &announce,
       "Republish the status of every storage every SECONDS, 0 for never (default 5)", "SECONDS"},
      {"verbose", 0, 0, G_OPTION_ARG_NONE, &verbose, "Log every published status, not only changes", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) ctx = g_option_context_new("- storage service for directory storages");
  g_option_context_set_summary(ctx,
                               "Owns com.quor.Storage on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured) and\n"
                               "publishes a StorageStatus event per storage at start and on every change.");
  g_option_context_add_main_entries(ctx, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
    g_printerr("recindexer-storaged: %s\n", error->message);
    return 2;
  }
  if (version) {
    g_print("recindexer-storaged %s\n", RECINDEXER_VERSION);
    return 0;
  }
  guint64 min_free = kDefaultMinFree;
  if (min_free_text != nullptr && !parse_size(min_free_text, &min_free)) {
    g_printerr("recindexer-storaged: --min-free: “%s” is no size (digits and an optional K, M, G or T, at most "
               "2^64-1 bytes)\n", min_free_text);
    return 2;
  }
  if (min_percent_text != nullptr && !parse_percent(min_percent_text, &min_percent)) {
    g_printerr("recindexer-storaged: --min-free-percent: a number from 0 to 100, not “%s”\n", min_percent_text);
    return 2;
  }
  if (interval < 1 || announce < 0) {
    g_printerr("recindexer-storaged: --interval must be at least 1, --announce at least 0\n");
    return 2;
  }
  svc.interval = static_cast<guint>(interval);
  svc.announce = static_cast<guint>(announce);
  svc.verbose = verbose;
  if (config != nullptr && !load_config(&svc, config, min_free, min_percent, &error)) {
    g_printerr("recindexer-storaged: %s: %s\n", config, error->message);
    return 2;
  }
  for (gchar **v = volumes; v != nullptr && *v != nullptr; ++v) {
    g_auto(GStrv) parts = g_strsplit(*v, "=", 2);
    if (parts[0] == nullptr || parts[1] == nullptr) {
      g_printerr("recindexer-storaged: --volume wants ID=PATH, not “%s”\n", *v);
      return 2;
    }
    if (!add_storage(&svc, parts[0], parts[1], min_free, min_percent, &error)) {
      g_printerr("recindexer-storaged: %s\n", error->message);
      return 2;
    }
  }
  if (svc.storages.empty()) {
    g_printerr("recindexer-storaged: no storage given (--volume or --config)\n");
    return 2;
  }

  svc.loop = g_main_loop_new(nullptr, FALSE);
  svc.introspection = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  svc.producer = evsvc_producer_new("recindexer-storaged");
  EvsvcDeclaration *decl = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_add_key_value(decl, "Category", "Storage", EVSVC_TYPE_TEXT);
  evsvc_declaration_add_key_value(decl, "EventName", "StorageStatus", EVSVC_TYPE_TEXT);
  for (const char *key : {"DiskMountPoint", "DiskID", "DiskAvailable", "DiskRemoved", "DiskFull", "DiskLocked",
                          "DiskReadOnly", "DiskStorageDisk"})
    evsvc_declaration_add_key(decl, key, EVSVC_TYPE_TEXT);
  svc.declaration = evsvc_producer_declare(svc.producer, decl);
  evsvc_declaration_free(decl);
  const guint declaration = svc.declaration;
  svc.declaration = 0;  // nothing is published before the declaration completes
  struct Poll {
    Service *svc;
    guint id;
  } poll{&svc, declaration};
  svc.declaration_poll = g_timeout_add(20, [](gpointer data) noexcept -> gboolean {
    auto *p = static_cast<Poll *>(data);
    if (!evsvc_producer_declaration_complete(p->svc->producer, p->id)) return G_SOURCE_CONTINUE;
    p->svc->declaration = p->id;
    p->svc->declaration_poll = 0;
    check_all(p->svc, true);
    return G_SOURCE_REMOVE;
  }, &poll);

  svc.owner_id = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                                on_name_acquired, on_name_lost, &svc, nullptr);
  const guint interval_id = g_timeout_add_seconds(svc.interval, on_interval, &svc);
  const guint announce_id = svc.announce > 0 ? g_timeout_add_seconds(svc.announce, on_announce, &svc) : 0;
  const guint term_id = g_unix_signal_add(SIGTERM, on_stop_signal, &svc);
  const guint int_id = g_unix_signal_add(SIGINT, on_stop_signal, &svc);

  g_main_loop_run(svc.loop);

  // Leaving: every storage reports Exiting, so its users stop writing.
  if (svc.declaration != 0) {
    for (auto &s : svc.storages) {
      s->shutting_down = true;
      check(&svc, s.get(), true);
    }
  }
  g_source_remove(interval_id);
  if (announce_id != 0) g_source_remove(announce_id);
  g_source_remove(term_id);
  g_source_remove(int_id);
  // No source that reaches the producer may run in the last iterations below.
  if (svc.burst_source != 0) g_source_remove(svc.burst_source);
  if (svc.late_burst_source != 0) g_source_remove(svc.late_burst_source);
  if (svc.declaration_poll != 0) g_source_remove(svc.declaration_poll);
  for (auto &w : svc.watches) g_bus_unwatch_name(w.second);
  svc.watches.clear();
  if (svc.connection != nullptr) {
    if (svc.name_changes != 0) g_dbus_connection_signal_unsubscribe(svc.connection, svc.name_changes);
    if (svc.registration_id != 0) g_dbus_connection_unregister_object(svc.connection, svc.registration_id);
  }
  g_bus_unown_name(svc.owner_id);
  // The last events are flushed to the bus before the producer goes.
  evsvc_producer_free(svc.producer);
  if (svc.connection != nullptr) {
    g_dbus_connection_flush_sync(svc.connection, nullptr, nullptr);
    g_object_unref(svc.connection);
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_dbus_node_info_unref(svc.introspection);
  g_main_loop_unref(svc.loop);
  return svc.exit_status;
}
