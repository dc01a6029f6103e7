// Stands in, in the test process, for the owner of a service's well-known
// bus name (com.quor.Storage, com.quor.Indexer), so that the events the
// test publishes for that service come from the service's process, as the
// library requires. The stand-in queues for the name and lets others take
// it: a scripted service of the test (which asks to replace it) or a real
// service that already owns the name stays the owner, and the stand-in owns
// the name again when such an in-process service goes.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "support/private_bus.h"

namespace rectest {

class NameStandIn {
 public:
  // Queues for name on the stand-in's connection (made again after the
  // bus went away); the first time for each name and connection only.
  static void stand_in_for(const char *name) {
    static NameStandIn *self = new NameStandIn();  // lives as long as the process
    self->request(name);
  }

 private:
  static constexpr guint32 kAllowReplacement = 1;

  void request(const char *name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
      g_clear_object(&connection_);
      requested_.clear();
    }
    if (!connection_) {
      g_autoptr(GError) error = nullptr;
      connection_ = private_bus_connect(&error);
      EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
      if (!connection_) return;
      g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    if (!requested_.insert(name).second) return;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, kAllowReplacement), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    EXPECT_NE(reply, nullptr) << name << ": " << (error ? error->message : "");
  }

  std::mutex mutex_;  // guards connection_ and requested_
  GDBusConnection *connection_ = nullptr;
  std::set<std::string> requested_;  // names asked for on connection_
};

}  // namespace rectest
