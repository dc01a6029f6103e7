// Storage reports are checked in turn, on another connection than the one
// they came on: a report of a storage service that leaves may be checked
// only after its next instance took the name. A sender of the previous
// owner is still taken once it has left the bus, and refused while it is
// still connected. (A binary of its own: the name must be free at the start.)
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

#include "dbus/sendercheck.h"
#include "evsvc_internal.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using rectest::LogCapture;

constexpr char kRefusedStorage[] = "Refused the StorageStatus events of";

// A connection of its own to the test's bus: a sender with a unique name.
GDBusConnection *own_connection() {
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool bus_has(GDBusConnection *bus, const char *name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean has = FALSE;
  if (reply) g_variant_get(reply, "(b)", &has);
  return has;
}

// Whether a storage report from sender would be taken.
bool taken_from(const std::string &sender) {
  EvsvcEvent *event = evsvc_event_new();
  event->sender = sender;
  const bool taken = sender_check_accept(event, "com.quor.Storage", "StorageStatus");
  evsvc_free_event(event);
  return taken;
}

TEST(SenderTrust, ReportsOfAnOwnerThatLeftAreTakenAfterTheNextOneCame) {
  g_autoptr(GDBusConnection) bus = own_connection();
  ASSERT_NE(bus, nullptr);
  // No one owns the name yet.
  ASSERT_TRUE(rectest::wait_for([&] { return !bus_has(bus, "com.quor.Storage"); }));
  // The first owner and two of its process's senders.
  GDBusConnection *first = own_connection();
  GDBusConnection *gone = own_connection();
  g_autoptr(GDBusConnection) stays = own_connection();
  ASSERT_TRUE(first && gone && stays);
  g_autoptr(GVariant) request = g_dbus_connection_call_sync(
      first, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "com.quor.Storage", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  ASSERT_NE(request, nullptr);
  guint32 reply = 0;
  g_variant_get(request, "(u)", &reply);
  ASSERT_EQ(reply, 1u);  // the primary owner
  const std::string gone_name = g_dbus_connection_get_unique_name(gone);
  const std::string stays_name = g_dbus_connection_get_unique_name(stays);
  EXPECT_TRUE(taken_from(gone_name));
  EXPECT_TRUE(taken_from(stays_name));

  // The first owner leaves with one of its senders; the next instance is
  // another process.
  ASSERT_TRUE(g_dbus_connection_close_sync(first, nullptr, nullptr));
  ASSERT_TRUE(g_dbus_connection_close_sync(gone, nullptr, nullptr));
  g_object_unref(first);
  g_object_unref(gone);
  ASSERT_TRUE(rectest::wait_for([&] { return !bus_has(bus, gone_name.c_str()); }));
  rectest::ScratchDir root;
  const std::string dir = root.file("diskA");
  ASSERT_EQ(g_mkdir(dir.c_str(), 0755), 0);
  rectest::ChildProcess service;
  ASSERT_TRUE(service.start({RECTEST_STORAGED, "--volume=diskA=" + dir, "--interval=3600", "--announce=0",
                             "--min-free=0"}));
  ASSERT_TRUE(rectest::wait_for([&] { return bus_has(bus, "com.quor.Storage"); }));

  EXPECT_TRUE(taken_from(gone_name));
  {
    LogCapture cap;
    EXPECT_FALSE(taken_from(stays_name));
    EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, kRefusedStorage), 1u) << cap.dump();
  }
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
