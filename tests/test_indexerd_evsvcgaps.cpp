// The event service's gap subscriptions, which the indexer service uses to
// learn that broadcasts were dropped: a sequence jump of a producer reaches
// each gap subscriber once, with the producer's name and the count, before
// the event after the gap; gap subscribers get no events; an ended
// subscription gets nothing more.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "evsvc.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

struct Seen {
  rectest::Notifier notifier;
  std::vector<std::string> log;  // guarded by notifier
};

void on_gap(const gchar *producer, guint64 missed, gpointer data) noexcept {
  auto *seen = static_cast<Seen *>(data);
  seen->notifier.update([&] { seen->log.push_back(std::string("gap ") + producer + " " + std::to_string(missed)); });
}

void on_event(EvsvcEvent *event, gpointer data) noexcept {
  auto *seen = static_cast<Seen *>(data);
  const gchar *v = evsvc_get_event_value(event, "n");
  seen->notifier.update([&] { seen->log.push_back(std::string("event ") + (v ? v : "?")); });
  evsvc_free_event(event);
}

void emit(GDBusConnection *bus, guint64 instance, guint64 sequence, const char *n) {
  GVariant *event =
      g_variant_new_parsed("('', '', '', '', 'P', %t, %t, [('n', '', %s)], '')", instance, sequence, n);
  ASSERT_TRUE(g_dbus_connection_emit_signal(bus, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                            event, nullptr));
}

TEST(EvsvcGaps, JumpReachesGapSubscribersBeforeTheNextEvent) {
  EvsvcConsumer *consumer = evsvc_consumer_new("gap-test");
  Seen events, gaps, ended;
  EvsvcExpression *all = evsvc_expression_new();
  evsvc_consumer_subscribe(consumer, all, on_event, &events);
  evsvc_consumer_subscribe(consumer, all, on_event, &gaps);
  evsvc_expression_free(all);
  ASSERT_NE(evsvc_consumer_subscribe_gaps(consumer, on_gap, &gaps), 0u);
  const guint gone = evsvc_consumer_subscribe_gaps(consumer, on_gap, &ended);
  ASSERT_NE(gone, 0u);
  {
    rectest::LogCapture cap;
    EXPECT_EQ(evsvc_consumer_subscribe_gaps(nullptr, on_gap, &gaps), 0u);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, "evsvc_consumer_subscribe_gaps: assertion 'consumer != nullptr' failed"),
              1u)
        << cap.dump();
  }

  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The match rule is in place once a first event comes back.
  ASSERT_TRUE(rectest::wait_for([&] {
    emit(bus, 7, 1, "1");
    return events.notifier.wait_until([&] { return !events.log.empty(); }, std::chrono::milliseconds(50));
  }));
  evsvc_consumer_unsubscribe(consumer, gone, nullptr);
  // Restart the producer instance's count where the first event left it.
  // The consumer warns of the gap, from its own thread.
  rectest::LogCapture cap;
  const size_t before = events.log.size();
  emit(bus, 8, 1, "a");
  emit(bus, 8, 2, "b");
  emit(bus, 8, 5, "c");  // 3 and 4 missed
  emit(bus, 8, 6, "d");
  ASSERT_TRUE(events.notifier.wait_until([&] { return events.log.size() >= before + 4; }));
  // The subscriptions are called one after the other for each event.
  ASSERT_TRUE(gaps.notifier.wait_until(
      [&] { return std::find(gaps.log.begin(), gaps.log.end(), "event d") != gaps.log.end(); }));
  std::vector<std::string> tail;
  gaps.notifier.update([&] {
    auto from = std::find(gaps.log.begin(), gaps.log.end(), "event a");
    tail.assign(from, gaps.log.end());
  });
  EXPECT_EQ(tail, (std::vector<std::string>{"event a", "event b", "gap P 2", "event c", "event d"}));
  ended.notifier.update([&] { EXPECT_TRUE(ended.log.empty()); });
  evsvc_consumer_free(consumer);
  EXPECT_TRUE(rectest::wait_for([&] { return cap.count_level(G_LOG_LEVEL_WARNING) == 1; })) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Missed 2 events from producer 'P'"), 1u) << cap.dump();
}

}  // namespace
