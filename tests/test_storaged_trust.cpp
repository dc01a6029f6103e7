// recindexer-storaged and clients that are not to be trusted with each
// other's set-ups: a set-up belongs to its application and its connection,
// and one connection holds a bounded number of them.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/status_collector.h"
#include "support/storaged_calls.h"
#include "support/wait.h"

namespace {

using rectest::ChildProcess;
using rectest::ScratchDir;

// A client of the storage service on a bus connection of its own.
class Client {
 public:
  Client() {
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Client() { close(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Setup or Release; the D-Bus error name, empty on success.
  std::string call(const char *method, const std::string &storage, const std::string &app) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_, "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", method,
        g_variant_new("(sss)", storage.c_str(), app.c_str(), "."), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    if (reply != nullptr) return "";
    g_autofree gchar *name = g_dbus_error_get_remote_error(error);
    return name ? name : "?";
  }
  std::string eject(const std::string &storage) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus_, "com.quor.Storage", "/com/quor/Storage", "com.quor.Storage1", "Eject",
        g_variant_new("(s)", storage.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    return reply ? "" : error->message;
  }
  GDBusConnection *bus() const { return bus_; }
  void close() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

 private:
  GDBusConnection *bus_ = nullptr;
};

class StoragedTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_mkdir(scratch_.file("sd").c_str(), 0755), 0);
    ASSERT_TRUE(service_.start({RECTEST_STORAGED, "--volume=SD=" + scratch_.file("sd"), "--min-free=0",
                                "--interval=3600", "--announce=0"}));
    // Published once: ejections complete from then on.
    ASSERT_TRUE(collector_.wait_count("SD", 1));
  }
  void TearDown() override { service_.stop(); }
  std::string available(GDBusConnection *bus) { return rectest::storaged_key_of(bus, "SD", "DiskAvailable"); }

  ScratchDir scratch_;
  rectest::StatusCollector collector_;
  ChildProcess service_;
};

// Another client with the recorder's application identifier gets a set-up
// of its own: its leaving ends only that one, and an Eject waits for the
// recorder's release.
TEST_F(StoragedTrustTest, ASetUpBelongsToItsApplicationAndConnection) {
  Client recorder, other;
  ASSERT_EQ(recorder.call("Setup", "SD", "recorder"), "");
  ASSERT_EQ(other.call("Setup", "SD", "recorder"), "");
  EXPECT_EQ(rectest::storaged_users_of(recorder.bus(), "SD"), 2u);
  // A client releases its own set-up, and one without any releases none.
  Client third;
  EXPECT_EQ(third.call("Release", "SD", "recorder"), "com.quor.Storage1.Error.Failed");
  EXPECT_EQ(other.call("Release", "SD", "recorder"), "");
  EXPECT_EQ(rectest::storaged_users_of(recorder.bus(), "SD"), 1u);
  ASSERT_EQ(other.call("Setup", "SD", "recorder"), "");
  other.close();
  EXPECT_TRUE(rectest::wait_for([&] { return rectest::storaged_users_of(recorder.bus(), "SD") == 1u; }));

  ASSERT_EQ(recorder.eject("SD"), "");
  // The service answers in order: an ejection that completed at once would
  // show here.
  EXPECT_EQ(available(recorder.bus()), "Exiting");
  ASSERT_EQ(recorder.call("Release", "SD", "recorder"), "");
  EXPECT_TRUE(rectest::wait_for([&] { return available(recorder.bus()) == "No"; }));
}

// One connection holds at most 64 set-ups; a repeated one is the same
// set-up; other clients and an Eject are not held up by it.
TEST_F(StoragedTrustTest, AClientHoldsABoundedNumberOfSetUps) {
  Client flood, recorder;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(flood.call("Setup", "SD", "app" + std::to_string(i)), "") << i;
  for (int i = 64; i < 200; ++i)
    EXPECT_EQ(flood.call("Setup", "SD", "app" + std::to_string(i)), "org.freedesktop.DBus.Error.LimitsExceeded") << i;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(flood.call("Setup", "SD", "app0"), "");
  EXPECT_EQ(rectest::storaged_users_of(flood.bus(), "SD"), 64u);
  // Not a limit on everyone.
  ASSERT_EQ(recorder.call("Setup", "SD", "recorder"), "");
  EXPECT_EQ(rectest::storaged_users_of(flood.bus(), "SD"), 65u);
  // A released set-up makes room again.
  ASSERT_EQ(flood.call("Release", "SD", "app0"), "");
  EXPECT_EQ(flood.call("Setup", "SD", "app64"), "");

  ASSERT_EQ(recorder.eject("SD"), "");
  EXPECT_EQ(available(recorder.bus()), "Exiting");
  flood.close();
  ASSERT_EQ(recorder.call("Release", "SD", "recorder"), "");
  EXPECT_TRUE(rectest::wait_for([&] { return available(recorder.bus()) == "No"; }));
}

}  // namespace
