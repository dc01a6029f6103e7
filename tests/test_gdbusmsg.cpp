// The D-Bus message layer against the scripted indexer service on the
// private bus: reply flattening and the getters, shared messages and their
// uses, the shared connection, the holder, errors, refused arguments, a
// missing service, a service that never answers, an unreachable bus, and
// many threads sending one message at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbus/gdbusmsg-private.h"
#include "recindexer-dbus.h"
#include "support/indexer_service.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using rectest::Barrier;
using rectest::LogCapture;
using rectest::Notifier;
using rectest::ScriptedIndexerService;

// The names come from the scripted service itself, so a message built from them always addresses
// the object it exports.
constexpr const char *kBus = ScriptedIndexerService::kBusName;
constexpr const char *kPath = ScriptedIndexerService::kObjectPath;
constexpr const char *kIface = ScriptedIndexerService::kInterface;
// Methods of the service used as plain calls here.
constexpr const char *kSize = "GetRecordingEstimatedSizeByRange";  // (ssss)
// This method takes the recording first and then the disk, the reverse of the first two arguments
// send_size passes to kSize.
constexpr const char *kInfo = "GetRecordingInformation";           // (ss)
constexpr const char *kRemove = "RemoveRecording";                 // (s)

struct RespFree {
  void operator()(GdbusMsgResp *r) const noexcept { gdbus_msg_resp_free(r); }
};
using RespPtr = std::unique_ptr<GdbusMsgResp, RespFree>;

// A MsgPtr stands for one use of a message, not for the message itself: when other uses exist, its
// end only lowers the count. A pointer from gdbus_holder_get must never go into one, because that
// use belongs to the holder.
struct MsgDestroy {
  void operator()(GdbusMsg *m) const noexcept { gdbus_msg_destroy(m); }
};
using MsgPtr = std::unique_ptr<GdbusMsg, MsgDestroy>;

// Takes one use of the message, which the caller has to give back, normally through MsgPtr.
GdbusMsg *new_msg(const char *method, const char *signature) {
  return gdbus_msg_new(kBus, kPath, kIface, method, signature);
}

// The arguments are variadic, so the compiler checks neither their number nor their type: the four
// strings here must match the "(ssss)" of the message passed in.
RespPtr send_size(GdbusMsg *msg) { return RespPtr(gdbus_msg_send(msg, "disk1", "rec1", "a", "b")); }

// Waits until the connection that weak points at is finalised, iterating
// the default context, where GDBus delivers the proxies' signals (which hold
// the connection until they are dispatched).
bool connection_released(GWeakRef *weak) {
  return rectest::run_until(nullptr, [&] {
    // g_weak_ref_get returns a strong reference. It is dropped again before the next iteration, or
    // this check would itself keep the connection alive for good.
    GObject *alive = static_cast<GObject *>(g_weak_ref_get(weak));
    if (alive == nullptr) return true;
    g_object_unref(alive);
    return false;
  });
}

class GdbusMsgTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a service that
  // did not start.
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override {
    // The timeout outlives a single test, so the short one set by the timeout test is undone here
    // for the tests that follow.
    gdbus_msg_set_call_timeout_for_testing(-1);
    service_.stop();
    // Every test gives back every use it took.
    EXPECT_EQ(gdbus_msg_table_size_for_testing(), 0u);
    // The locals of the test body are destroyed before TearDown runs, so uses held by a MsgPtr are
    // already given back when these checks read the counts.
    EXPECT_EQ(gdbus_msg_peek_connection_for_testing(), nullptr);
    EXPECT_EQ(gdbus_holder_count_for_testing(), 0u);
  }

  ScriptedIndexerService service_;
};

// One reply shape and what the getters read from it.
struct Shape {
  const char *name;
  // A function rather than a ready variant, so that each reply is built only when the loop reaches
  // its shape and is handed straight to the service.
  std::function<GVariant *()> reply;
  // An ASSERT inside a check leaves only that check; the loop then goes on with the next shape.
  std::function<void(GdbusMsgResp *)> check;
};

// The values inside a reply are numbered from 0 in reading order, whatever containers they sit in.
// One message is sent again for each shape, which also shows that a response keeps nothing over
// from the one before.
TEST_F(GdbusMsgTest, RepliesAreFlattenedDepthFirst) {
  const std::vector<Shape> shapes = {
      {"one int64",
       [] { return g_variant_new("(x)", G_GINT64_CONSTANT(5)); },
       [](GdbusMsgResp *r) {
         ASSERT_EQ(gdbus_msg_get_nbr_parameters(r), 1u);
         gint64 v = 0;
         EXPECT_TRUE(gdbus_msg_get_int64(r, 0, &v));
         EXPECT_EQ(v, 5);
         // The getters do not convert between types. The odd starting value shows that a failed
         // get leaves the output as it was.
         gint32 i = 77;
         EXPECT_FALSE(gdbus_msg_get_int32(r, 0, &i));
         EXPECT_EQ(i, 77);
         // Index 1 is one past the only value, and an index out of range leaves the output alone
         // too.
         gint64 untouched = -9;
         EXPECT_FALSE(gdbus_msg_get_int64(r, 1, &untouched));
         EXPECT_EQ(untouched, -9);
         EXPECT_EQ(gdbus_msg_get_string(r, 0), nullptr);
       }},
      {"empty array",
       [] { return g_variant_new("(as)", nullptr); },
       [](GdbusMsgResp *r) {
         // Containers are not counted, only the values in them, so an array without elements gives
         // 0 parameters and index 0 is already out of range.
         EXPECT_EQ(gdbus_msg_get_nbr_parameters(r), 0u);
         EXPECT_EQ(gdbus_msg_get_string(r, 0), nullptr);
       }},
      {"empty tuple", [] { return g_variant_new_tuple(nullptr, 0); },
       [](GdbusMsgResp *r) { EXPECT_EQ(gdbus_msg_get_nbr_parameters(r), 0u); }},
      {"3 rows of 7 texts",
       [] {
         std::vector<std::vector<std::string>> rows;
         for (int r = 0; r < 3; ++r) {
           rows.emplace_back();
           for (int c = 0; c < 7; ++c) rows.back().push_back("r" + std::to_string(r) + "c" + std::to_string(c));
         }
         return rectest::rows_reply(rows);
       },
       [](GdbusMsgResp *r) {
         // 3 rows of 7 give 21 values, with column c of a row at 7 * row + c. Row 2, column 6 is
         // therefore index 20, the last one, and 21 is out of range.
         ASSERT_EQ(gdbus_msg_get_nbr_parameters(r), 21u);
         for (guint row = 0; row < 3; ++row)
           for (guint c = 0; c < 7; ++c)
             EXPECT_STREQ(gdbus_msg_get_string(r, 7 * row + c),
                          ("r" + std::to_string(row) + "c" + std::to_string(c)).c_str());
         EXPECT_EQ(gdbus_msg_get_string(r, 21), nullptr);
       }},
      {"nested containers and text types",
       [] {
         // The inner tuple fills indexes 1 and 2, and the dictionary entry gives its key at 3
         // before its value at 4. Variants are opened rather than counted, so the last array
         // yields 1 and 'deep' at 8 and 9, which makes 10 values.
         return g_variant_new_parsed(
             "('a', (int32 7, int64 8), {'k': <'v'>}, @as [], 'm', "
             "objectpath '/o/p', signature 'a{sv}', [<(int32 1, 'deep')>])");
       },
       [](GdbusMsgResp *r) {
         ASSERT_EQ(gdbus_msg_get_nbr_parameters(r), 10u);
         gint32 i = 0;
         gint64 x = 0;
         EXPECT_STREQ(gdbus_msg_get_string(r, 0), "a");
         EXPECT_TRUE(gdbus_msg_get_int32(r, 1, &i));
         EXPECT_EQ(i, 7);
         EXPECT_TRUE(gdbus_msg_get_int64(r, 2, &x));
         EXPECT_EQ(x, 8);
         EXPECT_STREQ(gdbus_msg_get_string(r, 3), "k");
         EXPECT_STREQ(gdbus_msg_get_string(r, 4), "v");
         EXPECT_STREQ(gdbus_msg_get_string(r, 5), "m");  // the empty array gave nothing
         EXPECT_STREQ(gdbus_msg_get_string(r, 6), "/o/p");
         EXPECT_STREQ(gdbus_msg_get_string(r, 7), "a{sv}");
         EXPECT_TRUE(gdbus_msg_get_int32(r, 8, &i));
         EXPECT_EQ(i, 1);
         EXPECT_STREQ(gdbus_msg_get_string(r, 9), "deep");
         EXPECT_FALSE(gdbus_msg_get_int64(r, 1, &x));  // "i" is not "x"
       }},
  };
  MsgPtr msg(new_msg(kSize, "(ssss)"));
  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    // The new reply replaces the one set for the shape before, so it has to be in place before the
    // send.
    service_.set_reply(kSize, shape.reply());
    RespPtr resp = send_size(msg.get());
    ASSERT_FALSE(gdbus_msg_send_failed(resp.get())) << gdbus_msg_error(resp.get());
    EXPECT_EQ(gdbus_msg_error(resp.get()), nullptr);
    shape.check(resp.get());
  }
  const auto calls = service_.calls(kSize);
  // One recorded call per shape: each send really reached the service, and no reply was reused
  // from an earlier one.
  ASSERT_EQ(calls.size(), shapes.size());
  EXPECT_EQ(calls[0].args, "('disk1', 'rec1', 'a', 'b')");
}

TEST_F(GdbusMsgTest, MessagesAreSharedAndCountedByUse) {
  GdbusMsg *first = new_msg(kInfo, "(ss)");
  ASSERT_NE(first, nullptr);
  // This pointer holds no reference. It may be compared only while some message keeps the
  // connection alive.
  GDBusConnection *connection = gdbus_msg_peek_connection_for_testing();
  ASSERT_NE(connection, nullptr);
  // Same four names, another signature: the same message, first signature.
  GdbusMsg *second = new_msg(kInfo, "(s)");
  EXPECT_EQ(second, first);
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(first), 2u);
  GdbusMsg *other = new_msg(kRemove, "(s)");
  EXPECT_NE(other, first);
  EXPECT_EQ(gdbus_msg_table_size_for_testing(), 2u);
  EXPECT_EQ(gdbus_msg_peek_connection_for_testing(), connection);  // one connection for all

  gdbus_msg_destroy(second);
  // Destroying one of two uses leaves the message usable through the other, as the send below
  // shows.
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(first), 1u);
  RespPtr resp(gdbus_msg_send(first, "rec1", "disk1"));
  EXPECT_FALSE(gdbus_msg_send_failed(resp.get())) << gdbus_msg_error(resp.get());
  ASSERT_EQ(service_.call_count(kInfo), 1u);
  // Both arguments arrived, so the "(ss)" of the first request is still in force; the later "(s)"
  // was ignored.
  EXPECT_EQ(service_.calls(kInfo)[0].args, "('rec1', 'disk1')");

  GWeakRef weak;
  // The weak reference is set up while both messages still hold the connection, since afterwards
  // the raw pointer may point to freed memory.
  g_weak_ref_init(&weak, connection);
  gdbus_msg_destroy(first);
  EXPECT_EQ(gdbus_msg_table_size_for_testing(), 1u);
  EXPECT_EQ(gdbus_msg_peek_connection_for_testing(), connection);
  gdbus_msg_destroy(other);
  // The last message takes the connection with it.
  EXPECT_EQ(gdbus_msg_table_size_for_testing(), 0u);
  // The layer lets go of the connection at once, but its finalisation can come later, when pending
  // signals have been dispatched. That is why the next check waits.
  EXPECT_EQ(gdbus_msg_peek_connection_for_testing(), nullptr);
  EXPECT_TRUE(connection_released(&weak));
  // GLib keeps the address of a weak reference while it is in use, so it must be cleared before
  // this local goes away.
  g_weak_ref_clear(&weak);

  // A new message makes a connection again, and works.
  MsgPtr again(new_msg(kRemove, "(s)"));
  EXPECT_NE(gdbus_msg_peek_connection_for_testing(), nullptr);
  RespPtr removed(gdbus_msg_send(again.get(), "rec2"));
  EXPECT_FALSE(gdbus_msg_send_failed(removed.get())) << gdbus_msg_error(removed.get());
  // GVariant prints a tuple of one element with a trailing comma.
  EXPECT_EQ(service_.calls(kRemove).at(0).args, "('rec2',)");
}

TEST_F(GdbusMsgTest, HolderKeepsOneUseOfEachMessageAndNests) {
  LogCapture cap;
  // Without an initialisation the holder hands out nothing, and it makes no message on the way:
  // the table stays empty.
  EXPECT_EQ(gdbus_holder_get(kBus, kPath, kIface, kSize, "(ssss)"), nullptr);
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "The D-Bus message holder is not initialized"), 1u) << cap.dump();
  EXPECT_EQ(gdbus_msg_table_size_for_testing(), 0u);

  gdbus_holder_initialize();
  // Initialisations are counted, so it takes two deinitialisations to empty the holder.
  gdbus_holder_initialize();
  GdbusMsg *held = gdbus_holder_get(kBus, kPath, kIface, kSize, "(ssss)");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(gdbus_holder_get(kBus, kPath, kIface, kSize, "(ssss)"), held);
  EXPECT_EQ(gdbus_holder_get(kBus, kPath, kIface, kSize, "(ssss)"), held);
  // Three requests, one use: the holder takes its use when it first meets the message, and callers
  // only borrow it. They must not destroy what they get.
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(held), 1u);
  EXPECT_EQ(gdbus_holder_size_for_testing(), 1u);

  // An owner of its own (as the entry cache is) adds one use.
  GdbusMsg *owned = new_msg(kSize, "(ssss)");
  EXPECT_EQ(owned, held);
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(held), 2u);
  GdbusMsg *only_held = gdbus_holder_get(kBus, kPath, kIface, kRemove, "(s)");
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(only_held), 1u);

  // Nested: the first deinitialisation leaves everything in place.
  gdbus_holder_deinitialize();
  EXPECT_EQ(gdbus_holder_count_for_testing(), 1u);
  // The holder has two messages by now, kSize and kRemove.
  EXPECT_EQ(gdbus_holder_size_for_testing(), 2u);
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(held), 2u);
  RespPtr resp = send_size(held);
  EXPECT_FALSE(gdbus_msg_send_failed(resp.get())) << gdbus_msg_error(resp.get());

  // The last one gives up the holder's uses: the owned message survives.
  gdbus_holder_deinitialize();
  EXPECT_EQ(gdbus_holder_count_for_testing(), 0u);
  EXPECT_EQ(gdbus_holder_size_for_testing(), 0u);
  // The holder had the only use of kRemove, so that message is gone and only_held must not be
  // touched any more. The kSize message drops from 2 uses to 1.
  EXPECT_EQ(gdbus_msg_table_size_for_testing(), 1u);
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(owned), 1u);
  gdbus_msg_destroy(owned);

  // One deinitialisation too many is refused.
  gdbus_holder_deinitialize();
  // The count is not taken below 0, which TearDown checks again.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_CRITICAL, "holder_count > 0"), 1u) << cap.dump();
}

TEST_F(GdbusMsgTest, FailedCallsCarryTheirErrorUntilReleased) {
  MsgPtr msg(new_msg(kSize, "(ssss)"));
  service_.set_error(kSize, "Database is locked");
  RespPtr resp = send_size(msg.get());
  ASSERT_TRUE(gdbus_msg_send_failed(resp.get()));
  ASSERT_NE(gdbus_msg_error(resp.get()), nullptr);
  // GDBus puts the name of the remote error in front of the text, so the message is searched
  // rather than compared.
  EXPECT_NE(std::string(gdbus_msg_error(resp.get())).find("Database is locked"), std::string::npos)
      << gdbus_msg_error(resp.get());
  EXPECT_EQ(gdbus_msg_get_nbr_parameters(resp.get()), 0u);
  gint64 v = 3;
  EXPECT_FALSE(gdbus_msg_get_int64(resp.get(), 0, &v));
  EXPECT_EQ(v, 3);

  // The release moves the error to the caller, who must free it. From then on the response counts
  // as not failed, so any test for failure has to come before the release.
  GError *released = gdbus_msg_error_release(resp.get());
  ASSERT_NE(released, nullptr);
  EXPECT_FALSE(gdbus_msg_send_failed(resp.get()));
  EXPECT_EQ(gdbus_msg_error(resp.get()), nullptr);
  EXPECT_EQ(gdbus_msg_error_release(resp.get()), nullptr);
  resp.reset();  // does not free the released error
  // GLib uses this code for a remote error whose name has no registered mapping to a GError; the
  // name itself can still be read from the error, as below.
  EXPECT_TRUE(g_error_matches(released, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR)) << released->message;
  g_autofree gchar *remote = g_dbus_error_get_remote_error(released);
  EXPECT_STREQ(remote, ScriptedIndexerService::kErrorFailed);
  g_error_free(released);

  // A method the service does not have fails the same way.
  MsgPtr unknown(new_msg("NoSuchMethod", "(s)"));
  RespPtr missing(gdbus_msg_send(unknown.get(), "x"));
  ASSERT_TRUE(gdbus_msg_send_failed(missing.get()));
  EXPECT_NE(gdbus_msg_error(missing.get()), nullptr);
}

TEST_F(GdbusMsgTest, NoneAndRefusedArguments) {
  LogCapture cap;
  gdbus_msg_resp_free(nullptr);
  gdbus_msg_destroy(nullptr);
  // Freeing or destroying nothing is allowed and is not even logged.
  EXPECT_EQ(cap.records().size(), 0u) << cap.dump();

  EXPECT_EQ(gdbus_msg_new(nullptr, kPath, kIface, kSize, "(ssss)"), nullptr);
  EXPECT_EQ(gdbus_msg_new(kBus, kPath, kIface, kSize, nullptr), nullptr);
  // The second refusal had a good bus name and only lacked the signature, yet it logs the same
  // text: one combined check covers the arguments.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_CRITICAL, "bus_name != NULL"), 2u) << cap.dump();
  EXPECT_EQ(gdbus_msg_table_size_for_testing(), 0u);
  // A null response counts as failed, so a caller can test a result without looking for null
  // first.
  EXPECT_TRUE(gdbus_msg_send_failed(nullptr));
  EXPECT_EQ(gdbus_msg_get_nbr_parameters(nullptr), 0u);
  EXPECT_EQ(gdbus_msg_get_string(nullptr, 0), nullptr);

  // Sending without a message still gives a failed response.
  RespPtr none(gdbus_msg_send(nullptr));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(gdbus_msg_send_failed(none.get()));

  // Arguments that cannot be sent fail the call before it leaves.
  MsgPtr info(new_msg(kInfo, "(ss)"));
  // The cast gives both elements of the list one type; a bare nullptr beside a string literal
  // would not compile in a range-for.
  for (const char *bad : {static_cast<const char *>(nullptr), "\xff\xfe not UTF-8"}) {
    RespPtr resp(gdbus_msg_send(info.get(), "rec1", bad));
    ASSERT_TRUE(gdbus_msg_send_failed(resp.get()));
    // Arguments are counted from 0, so "rec1" is argument 0 and the bad one is argument 1.
    EXPECT_NE(std::string(gdbus_msg_error(resp.get())).find("Argument 1 of GetRecordingInformation"),
              std::string::npos)
        << gdbus_msg_error(resp.get());
  }
  EXPECT_EQ(service_.call_count(kInfo), 0u);

  // Names or a signature that can never make a proxy: logged, and the
  // message's sends fail.
  cap.clear();
  struct BadNames {
    const char *bus, *path, *iface, *method, *signature;
  };
  // Each row spoils a single field: the bus name, the path, the interface, the method, a signature
  // that is no tuple, and a tuple that is not closed.
  const BadNames bad_names[] = {
      {"not a bus name", kPath, kIface, kSize, "(ssss)"},
      {kBus, "no/leading/slash", kIface, kSize, "(ssss)"},
      {kBus, kPath, "nodots", kSize, "(ssss)"},
      {kBus, kPath, kIface, "Bad-Method", "(ssss)"},
      {kBus, kPath, kIface, "NotATupleSignature", "s"},
      {kBus, kPath, kIface, "BrokenSignature", "(s"},
  };
  for (const BadNames &b : bad_names) {
    SCOPED_TRACE(std::string(b.bus) + " " + b.path + " " + b.iface + " " + b.method + " " + b.signature);
    MsgPtr msg(gdbus_msg_new(b.bus, b.path, b.iface, b.method, b.signature));
    // Bad names do not give a null message, unlike null ones. The caller gets a message that can
    // be sent and destroyed as usual.
    ASSERT_NE(msg, nullptr);
    RespPtr resp(gdbus_msg_send(msg.get(), "x", "y", "z", "w"));
    EXPECT_TRUE(gdbus_msg_send_failed(resp.get()));
  }
  // One warning per row, 6 in all, although each row both makes a message and sends it.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "Failed to create proxy "), std::size(bad_names))
      << cap.dump();
  // GLib reports malformed names handed to its functions as criticals, so a count of 0 means that
  // they were caught before that.
  EXPECT_EQ(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u) << cap.dump();
}

TEST_F(GdbusMsgTest, MissingServiceFailsTheCall) {
  MsgPtr msg(new_msg(kSize, "(ssss)"));
  // The message was made while the service still ran, so this covers a service that goes away
  // between the making and the send.
  service_.stop();
  RespPtr resp = send_size(msg.get());
  ASSERT_TRUE(gdbus_msg_send_failed(resp.get()));
  EXPECT_NE(gdbus_msg_error(resp.get()), nullptr);
  EXPECT_EQ(gdbus_msg_get_nbr_parameters(resp.get()), 0u);
  // A message made while the service is away fails too.
  MsgPtr later(new_msg(kRemove, "(s)"));
  RespPtr removed(gdbus_msg_send(later.get(), "rec1"));
  EXPECT_TRUE(gdbus_msg_send_failed(removed.get()));
  // And works once the service is back.
  ASSERT_TRUE(service_.start());
  // The same message is sent again, not a new one: a failure leaves no lasting mark on it.
  RespPtr back(gdbus_msg_send(later.get(), "rec1"));
  EXPECT_FALSE(gdbus_msg_send_failed(back.get())) << gdbus_msg_error(back.get());
}

TEST_F(GdbusMsgTest, ServiceThatNeverAnswersTimesOut) {
  // A short limit keeps the test from waiting as long as the default timeout.
  gdbus_msg_set_call_timeout_for_testing(200);
  service_.set_hold(kSize);
  MsgPtr msg(new_msg(kSize, "(ssss)"));
  RespPtr resp = send_size(msg.get());
  ASSERT_TRUE(gdbus_msg_send_failed(resp.get()));
  GError *error = gdbus_msg_error_release(resp.get());
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
  g_error_free(error);
  // The call had arrived and is still unanswered at the service; the timeout ended only the
  // sender's wait.
  EXPECT_EQ(service_.held_count(kSize), 1u);
}

TEST_F(GdbusMsgTest, UnreachableBusGivesMessagesThatFailUntilItIsBack) {
  // The bus singleton must be gone, or GLib hands it out again.
  {
    // The probe is made only to get at the current connection, so that its end can be watched.
    // While anything holds that connection, a changed address has no effect.
    MsgPtr probe(new_msg(kRemove, "(s)"));
    GWeakRef weak;
    g_weak_ref_init(&weak, gdbus_msg_peek_connection_for_testing());
    probe.reset();
    ASSERT_TRUE(connection_released(&weak));
    g_weak_ref_clear(&weak);
  }
  // Copied into a string, because the pointer from g_getenv may become invalid once the variable
  // is set again.
  const std::string address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent-recindexer-test/bus", TRUE);
  LogCapture cap;
  MsgPtr direct(new_msg(kSize, "(ssss)"));
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "Failed to connect to DBus: "), 1u) << cap.dump();
  // The message exists without a connection, so a missing connection does not mean that the table
  // is empty.
  EXPECT_EQ(gdbus_msg_peek_connection_for_testing(), nullptr);
  RespPtr failed = send_size(direct.get());
  EXPECT_TRUE(gdbus_msg_send_failed(failed.get()));
  EXPECT_NE(gdbus_msg_error(failed.get()), nullptr);

  gdbus_holder_initialize();
  GdbusMsg *held = gdbus_holder_get(kBus, kPath, kIface, kRemove, "(s)");
  ASSERT_NE(held, nullptr);
  RespPtr held_failed(gdbus_msg_send(held, "rec1"));
  EXPECT_TRUE(gdbus_msg_send_failed(held_failed.get()));
  EXPECT_EQ(service_.calls().size(), 0u);

  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
  // The kept message works once the bus is back, and so does the holder's.
  RespPtr sent = send_size(direct.get());
  EXPECT_FALSE(gdbus_msg_send_failed(sent.get())) << gdbus_msg_error(sent.get());
  EXPECT_EQ(gdbus_holder_get(kBus, kPath, kIface, kRemove, "(s)"), held);
  EXPECT_NE(gdbus_msg_peek_connection_for_testing(), nullptr);
  RespPtr removed(gdbus_msg_send(held, "rec1"));
  EXPECT_FALSE(gdbus_msg_send_failed(removed.get())) << gdbus_msg_error(removed.get());
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(held), 1u);
  gdbus_holder_deinitialize();
  // Only the two sends after the address was restored arrived: one of kSize and one of kRemove.
  EXPECT_EQ(service_.calls().size(), 2u);
}


TEST_F(GdbusMsgTest, ManyThreadsSendOneMessageAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  gdbus_holder_initialize();
  // All threads below borrow this one use, so the holder must stay initialised until they have
  // been joined.
  GdbusMsg *msg = gdbus_holder_get(kBus, kPath, kIface, kSize, "(ssss)");

  // Every thread is inside the call at the same time: sends wait for no one.
  service_.set_hold(kSize);
  {
    Barrier barrier(kThreads);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // The barrier lets no thread start its send before all 8 are running.
        barrier.arrive_and_wait();
        RespPtr resp = send_size(msg);
        if (gdbus_msg_send_failed(resp.get())) ++failed;
      });
    // If sends waited for each other, the first held call would block the rest and the number held
    // would never reach 8.
    EXPECT_TRUE(service_.wait_for_held(kSize, kThreads));
    EXPECT_EQ(service_.release_held(kSize), static_cast<size_t>(kThreads));
    // The threads use the barrier, the counter and the message by reference, so they must end
    // before this block does.
    for (auto &thread : threads) thread.join();
    // Held calls are released with an error, so each of the 8 senders reports a failure.
    EXPECT_EQ(failed.load(), kThreads);
  }

  // Many rounds of concurrent sends, each reading its own reply, while other
  // threads ask the holder for the same message.
  service_.clear_calls();
  // This also ends the hold: from here on calls to kSize are answered at once.
  service_.set_reply(kSize, g_variant_new("(x)", G_GINT64_CONSTANT(4242)));
  Barrier barrier(kThreads);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      barrier.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // Even threads use the pointer they share, odd ones ask the holder each round, so lookups
        // run alongside sends.
        GdbusMsg *m = (t % 2 == 0) ? msg : gdbus_holder_get(kBus, kPath, kIface, kSize, "(ssss)");
        // The temporary string lives until the end of this full expression, and so through the
        // whole send.
        RespPtr resp(gdbus_msg_send(m, "disk1", std::to_string(t).c_str(), "a", "b"));
        gint64 v = 0;
        if (!gdbus_msg_send_failed(resp.get()) && gdbus_msg_get_int64(resp.get(), 0, &v) && v == 4242) ++good;
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
  // 8 threads of 25 rounds make 200 calls. The 8 held ones are not among them, as the record was
  // cleared in between.
  EXPECT_EQ(service_.call_count(kSize), static_cast<size_t>(kThreads * kRounds));
  // The odd threads asked the holder 100 times, and none of those requests added a use.
  EXPECT_EQ(gdbus_msg_get_ref_count_for_testing(msg), 1u);
  gdbus_holder_deinitialize();
}

TEST_F(GdbusMsgTest, MessagesMadeAndDroppedFromManyThreads) {
  // The table, and with it the connection, empties and fills again while
  // other threads make, send and drop messages of the same names.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  Barrier barrier(kThreads);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      barrier.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // Each round takes a use and gives it back at the end of the round. Even and odd threads
        // use different names, so one message can vanish while the other keeps the connection, or
        // both can go.
        MsgPtr msg(new_msg(t % 2 == 0 ? kRemove : kInfo, t % 2 == 0 ? "(s)" : "(ss)"));
        // The number of arguments has to follow the signature chosen above: one for "(s)", two for
        // "(ss)".
        RespPtr resp(t % 2 == 0 ? gdbus_msg_send(msg.get(), "rec") : gdbus_msg_send(msg.get(), "rec", "disk"));
        if (!gdbus_msg_send_failed(resp.get())) ++good;
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
  // 8 threads of 20 rounds give 160 calls, each received exactly once, so no send was lost or
  // repeated while connections came and went.
  EXPECT_EQ(service_.calls().size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
