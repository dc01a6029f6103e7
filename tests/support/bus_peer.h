// A peer on the private bus with a connection of its own, for tests that
// play the sender of StopRecording; every call is synchronous, so no main
// context is needed.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "dbus/recordingcontrol.h"
#include "support/private_bus.h"

namespace rectest {

class BusPeer {
 public:
  BusPeer() {
    g_autoptr(GError) error = nullptr;
    connection_ = private_bus_connect(&error);
    EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
  }
  ~BusPeer() {
    if (!connection_) return;
    if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  BusPeer(const BusPeer &) = delete;
  BusPeer &operator=(const BusPeer &) = delete;

  std::string unique_name() const { return connection_ ? g_dbus_connection_get_unique_name(connection_) : ""; }

  // TRUE when the peer became the name's primary owner.
  bool own(const char *name) {
    g_autoptr(GVariant) reply = bus_call("RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */));
    guint32 result = 0;
    if (reply) g_variant_get(reply, "(u)", &result);
    return result == 1;
  }
  void release(const char *name) { g_autoptr(GVariant) reply = bus_call("ReleaseName", g_variant_new("(s)", name)); }

  // Emits StopRecording with parameters (to destination, or to everybody)
  // and returns once the bus has routed it (the bus answers in order).
  void stop_recording(GVariant *parameters, const char *destination = nullptr) {
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(g_dbus_connection_emit_signal(connection_, destination, kObjectPath, kRecordingControlName,
                                              kRecordingControlSignal, parameters, &error))
        << (error ? error->message : "");
    g_autoptr(GVariant) id = bus_call("GetId", nullptr);
    EXPECT_NE(id, nullptr);
  }
  void stop_recording(const char *recording_id) { stop_recording(g_variant_new("(s)", recording_id)); }

 private:
  static constexpr char kObjectPath[] = "/com/quor/recording/RecordingControl";

  GVariant *bus_call(const char *method, GVariant *parameters) {
    g_autoptr(GError) error = nullptr;
    GVariant *reply =
        g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                    nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    return reply;
  }

  GDBusConnection *connection_ = nullptr;
};

}  // namespace rectest
