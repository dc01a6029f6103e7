/* The check of who sent an event.
 *
 * The services publish through the event service client, whose connection
 * to the bus is not the one that owns their well-known name; so a sender is
 * accepted when it is the owner of the name itself, or another connection of
 * the owner's process (the bus's GetConnectionUnixProcessID for both, which
 * the bus knows from the socket, not from the peer). The owner is asked
 * for at every check (GetNameOwner), so a service that restarts, and so
 * changes its unique name, is followed at once. A service that leaves lets
 * its name go while its last reports ("Exiting") are still on their way:
 * while the name has no owner, the senders accepted for its last owner are
 * still accepted. A new owner replaces them, but they are kept apart as
 * the previous owner's: a report that such a sender made before it left
 * may be checked only after the next owner took the name (the reports
 * come on another connection than the check's, and are checked in turn),
 * so a previous owner's sender is still accepted once the bus no longer
 * has its connection; one that is still connected is not. The process of each unique
 * name is kept, since a connection's process never changes; the tables are
 * forgotten when the message layer's connection changes (a new bus may give
 * the old names to others) and kept under a bound.
 *
 * One lock: check_mutex, never held across a call to the bus. */
#include "dbus/sendercheck.h"

#include <gio/gio.h>

#include <atomic>
#include <utility>

#include "dbus/gdbusmsg-private.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
/* Most unique names whose process, or whose refusal, is kept. */
constexpr guint kMostNames = 256;

/* What is known of the owner of one service name. */
struct Owner {
  gchar *unique_name = nullptr;  /* the last owner seen, or NULL */
  GHashTable *senders = nullptr; /* unique names accepted for it (a set) */
  GHashTable *previous = nullptr; /* those accepted for the owner before it (a set) */
};

GMutex check_mutex;                 /* guards the fields below */
GDBusConnection *names_of = nullptr; /* the connection the tables are from (a reference) */
GHashTable *processes = nullptr;    /* unique name -> process id, as GUINT_TO_POINTER */
GHashTable *owners = nullptr;       /* service name -> Owner */
GHashTable *warned = nullptr;       /* unique names (or "") whose refusal was warned of */

void free_owner(gpointer data) {
  auto *owner = static_cast<Owner *>(data);
  g_free(owner->unique_name);
  if (owner->senders) g_hash_table_unref(owner->senders);
  if (owner->previous) g_hash_table_unref(owner->previous);
  delete owner;
}

Owner *owner_record_locked(const char *service_name) {
  LOCK_ASSERT_HELD(&check_mutex);
  if (!owners) owners = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, free_owner);
  auto *owner = static_cast<Owner *>(g_hash_table_lookup(owners, service_name));
  if (!owner) {
    owner = new Owner();
    owner->senders = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    owner->previous = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    g_hash_table_insert(owners, g_strdup(service_name), owner);
  }
  return owner;
}

std::atomic<guint64> refused{0};
std::atomic<bool> trust_local{false};  // events with no sender accepted (in-process test doubles)

/* Forgets the tables when they were made on another connection; the
 * caller drops *old after unlocking. */
void follow_connection_locked(GDBusConnection *connection, GDBusConnection **old) {
  LOCK_ASSERT_HELD(&check_mutex);
  if (names_of == connection) return;
  *old = names_of;
  names_of = G_DBUS_CONNECTION(g_object_ref(connection));
  g_clear_pointer(&processes, g_hash_table_unref);
  processes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  g_clear_pointer(&owners, g_hash_table_unref);
}

GVariant *call_bus(GDBusConnection *connection, const char *method, const char *name, const char *reply_type) {
  return g_dbus_connection_call_sync(connection, kBusDaemonName, kBusDaemonPath, kBusDaemonName, method,
                                     g_variant_new("(s)", name), G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                     gdbus_msg_get_call_timeout_for_testing(), nullptr, nullptr);
}

/* The unique name that owns name now, or NULL. */
gchar *owner_of(GDBusConnection *connection, const char *name) {
  g_autoptr(GVariant) reply = call_bus(connection, "GetNameOwner", name, "(s)");
  gchar *owner = nullptr;
  if (reply) g_variant_get(reply, "(s)", &owner);
  return owner;
}

/* The process of a unique name, 0 when the bus does not say. */
guint32 process_of(GDBusConnection *connection, const gchar *unique_name) {
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&check_mutex);
    if (names_of == connection && processes) {
      gpointer pid = g_hash_table_lookup(processes, unique_name);
      if (pid) return GPOINTER_TO_UINT(pid);
    }
  }
  g_autoptr(GVariant) reply = call_bus(connection, "GetConnectionUnixProcessID", unique_name, "(u)");
  guint32 pid = 0;
  if (reply) g_variant_get(reply, "(u)", &pid);
  if (pid == 0) return 0;
  GDBusConnection *old = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&check_mutex);
    follow_connection_locked(connection, &old);
    if (g_hash_table_size(processes) >= kMostNames) g_hash_table_remove_all(processes);
    g_hash_table_insert(processes, g_strdup(unique_name), GUINT_TO_POINTER(pid));
  }
  if (old) g_object_unref(old);
  return pid;
}

/* Whether the name has no owner now and sender was accepted for its last
 * one. */
bool sent_by_last_owner(GDBusConnection *connection, const gchar *sender, const char *service_name) {
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&check_mutex);
  if (names_of != connection) return false;
  Owner *owner = owner_record_locked(service_name);
  return g_hash_table_contains(owner->senders, sender);
}

/* Whether sender was accepted for the owner before the last one seen and
 * has left the bus since: what it sent, it sent before it left. */
bool sent_by_previous_owner(GDBusConnection *connection, const gchar *sender, const char *service_name,
                            const gchar *owner_name) {
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&check_mutex);
    if (names_of != connection) return false;
    Owner *owner = owner_record_locked(service_name);
    // Until a sender of the new owner is accepted, the record is still the old owner's.
    GHashTable *before = g_strcmp0(owner->unique_name, owner_name) == 0 ? owner->previous : owner->senders;
    if (!g_hash_table_contains(before, sender)) return false;
  }
  g_autoptr(GVariant) owner = call_bus(connection, "NameHasOwner", sender, "(b)");
  gboolean connected = TRUE;
  if (owner) g_variant_get(owner, "(b)", &connected);
  return !connected;
}

/* Notes that sender was accepted for the owner owner_name. */
void note_accepted(GDBusConnection *connection, const gchar *sender, const char *service_name,
                   const gchar *owner_name) {
  GDBusConnection *old = nullptr;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&check_mutex);
    follow_connection_locked(connection, &old);
    Owner *owner = owner_record_locked(service_name);
    if (g_strcmp0(owner->unique_name, owner_name) != 0) {
      g_free(owner->unique_name);
      owner->unique_name = g_strdup(owner_name);
      std::swap(owner->previous, owner->senders);
      g_hash_table_remove_all(owner->senders);
    }
    if (g_hash_table_size(owner->senders) < kMostNames) g_hash_table_add(owner->senders, g_strdup(sender));
  }
  if (old) g_object_unref(old);
}

/* Whether sender is service_name's owner, or of the owner's process (or,
 * while the name has no owner, was so for the last one). */
bool sent_by_owner(const gchar *sender, const char *service_name) {
  g_autoptr(GDBusConnection) connection = gdbus_msg_dup_connection(nullptr);
  if (!connection) return false;
  g_autofree gchar *owner = owner_of(connection, service_name);
  if (!owner) return sent_by_last_owner(connection, sender, service_name);
  bool accepted = g_strcmp0(owner, sender) == 0;
  if (!accepted) {
    const guint32 owner_process = process_of(connection, owner);
    accepted = owner_process != 0 && owner_process == process_of(connection, sender);
  }
  if (accepted) {
    note_accepted(connection, sender, service_name, owner);
    return true;
  }
  return sent_by_previous_owner(connection, sender, service_name, owner);
}

/* Counts a refusal; TRUE when it is the first of this sender. */
bool note_refusal(const gchar *sender) {
  refused.fetch_add(1);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&check_mutex);
  if (!warned) warned = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  const gchar *key = sender ? sender : "";
  if (g_hash_table_contains(warned, key)) return false;
  if (g_hash_table_size(warned) >= kMostNames) g_hash_table_remove_all(warned);
  g_hash_table_add(warned, g_strdup(key));
  return true;
}

}  // namespace

gboolean sender_check_accept(const EvsvcEvent *event, const char *service_name, const char *what) noexcept {
  const gchar *sender = evsvc_event_get_sender(event);
  if (!sender && trust_local.load()) return TRUE;
  if (sender && sent_by_owner(sender, service_name)) return TRUE;
  if (note_refusal(sender))
    REC_LOG(G_LOG_LEVEL_WARNING, "Refused the %s events of %s, which is not %s", what,
            sender ? sender : "a local sender", service_name);
  return FALSE;
}

guint64 sender_check_refused_count() noexcept { return refused.load(); }

void sender_check_trust_local_for_testing(gboolean trust) noexcept { trust_local.store(trust != FALSE); }
