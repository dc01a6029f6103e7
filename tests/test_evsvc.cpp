// The event service stand-in on the private bus: delivery between processes
// and within one, expression matching, routing at the bus, the unsubscribe
// guarantees, the warning about missed events, and the bounded send queue.
//
// Locks: each Notifier is taken alone, never inside another.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "evsvc.h"
#include "evsvc_internal.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using Producer = std::unique_ptr<EvsvcProducer, decltype(&evsvc_producer_free)>;
using Consumer = std::unique_ptr<EvsvcConsumer, decltype(&evsvc_consumer_free)>;

Producer make_producer(const char *name) { return Producer(evsvc_producer_new(name), evsvc_producer_free); }
// Whatever a callback uses has to outlive the subscription. Most tests declare the collector
// before the consumer, so the consumer is freed first; others unsubscribe or reset the consumer
// before the collector goes.
Consumer make_consumer(const char *name) { return Consumer(evsvc_consumer_new(name), evsvc_consumer_free); }

// key, namespace (nullptr: none), value
using Triple = std::array<const char *, 3>;

// Builds an event without a declaration, so each entry brings its own namespace. A key may occur
// twice in different namespaces, which the filter tests rely on.
void publish(EvsvcProducer *producer, const std::vector<Triple> &entries, const char *data = nullptr) {
  EvsvcEvent *event = evsvc_event_new();
  for (const Triple &t : entries) evsvc_event_set_value_in_namespace(event, t[0], t[1], t[2]);
  evsvc_set_event_data(event, data);
  evsvc_producer_send_async(producer, event);
  // The event remains the caller's after the asynchronous send, so it is freed here, even though
  // the sending may not have finished yet.
  evsvc_free_event(event);
}

// Keeps every event its subscriptions get, with the thread that got it.
class Collector {
 public:
  Collector() = default;
  Collector(const Collector &) = delete;
  Collector &operator=(const Collector &) = delete;
  // Takes no lock, so the subscriptions that feed this collector must have ended before it is
  // destroyed.
  ~Collector() {
    for (EvsvcEvent *e : events_) evsvc_free_event(e);
  }

  static void callback(EvsvcEvent *event, gpointer self) noexcept { static_cast<Collector *>(self)->add(event); }

  // Waits for at least n events, so success does not rule out more. Tests that need an exact
  // number send a marker first and then check count().
  bool wait_for(size_t n) {
    return notifier_.wait_until([&] { return events_.size() >= n; });
  }
  size_t count() {
    size_t n = 0;
    notifier_.update([&] { n = events_.size(); });
    return n;
  }
  // The events stay owned by the collector.
  std::vector<EvsvcEvent *> events() {
    // The pointers are copied under the notifier, so the caller can walk them without holding it
    // while further events arrive. They stay valid as long as the collector.
    std::vector<EvsvcEvent *> copy;
    notifier_.update([&] { copy = events_; });
    return copy;
  }
  std::vector<GThread *> threads() {
    std::vector<GThread *> copy;
    notifier_.update([&] { copy = threads_; });
    return copy;
  }

 private:
  void add(EvsvcEvent *event) {
    // Both vectors grow in one update, so entry i of threads_ is always the thread that delivered
    // entry i of events_.
    notifier_.update([&] {
      events_.push_back(event);
      threads_.push_back(g_thread_self());
    });
  }

  rectest::Notifier notifier_;
  std::vector<EvsvcEvent *> events_;  // guarded by notifier_
  std::vector<GThread *> threads_;    // guarded by notifier_
};

// key, value (nullptr: any), namespace (nullptr: any)
using Condition = std::array<const char *, 3>;

guint subscribe(EvsvcConsumer *consumer, const std::vector<Condition> &conditions, EvsvcCallback cb,
                gpointer user_data) {
  EvsvcExpression *expression = evsvc_expression_new();
  for (const Condition &c : conditions) {
    // The two parts are independent: {"color", nullptr, "a"} adds a condition on the namespace
    // alone, {"color", "red", nullptr} one on the value alone. No conditions at all leave an empty
    // expression, which matches every event.
    if (c[1] != nullptr) evsvc_expression_add_key_value(expression, c[0], c[1]);
    if (c[2] != nullptr) evsvc_expression_set_namespace(expression, c[0], c[2]);
  }
  const guint id = evsvc_consumer_subscribe(consumer, expression, cb, user_data);
  // The subscription goes on matching after its expression is freed, so nothing of it has to be
  // kept by the tests.
  evsvc_expression_free(expression);
  return id;
}

guint subscribe(EvsvcConsumer *consumer, const std::vector<Condition> &conditions, Collector &collector) {
  return subscribe(consumer, conditions, Collector::callback, &collector);
}

std::string value(const EvsvcEvent *event, const char *key) {
  const gchar *v = evsvc_get_event_value(event, key);
  return v ? v : "<none>";
}
std::string name_space(const EvsvcEvent *event, const char *key) {
  const gchar *ns = evsvc_get_event_namespace(event, key);
  return ns ? ns : "<none>";
}
std::string data(const EvsvcEvent *event) {
  // Unlike the value and the namespace, the data comes as a string that the caller has to free,
  // hence g_autofree. It is copied into the result first.
  g_autofree gchar *d = evsvc_get_event_data(event);
  return d ? d : "<none>";
}

// Sends a marker from producer, its token under key, and waits until
// consumer gets it. After that the bus routes events to consumer, and every
// event this process sent before the marker has been handed to the callbacks.
void sync_by(EvsvcConsumer *consumer, EvsvcProducer *producer, const char *key, const char *prefix) {
  // Makes each token unique within the process, whichever prefix is used: "sync-1", then perhaps
  // "routed-sync-2". A late marker of an earlier call therefore cannot satisfy a later one.
  static std::atomic<int> counter{0};
  const std::string token = prefix + std::to_string(++counter);
  Collector marker;
  const guint id = subscribe(consumer, {{key, token.c_str(), nullptr}}, marker);
  publish(producer, {{key, nullptr, token.c_str()}});
  EXPECT_TRUE(marker.wait_for(1)) << "marker " << token << " did not arrive";
  // The subscription holds a pointer to the local marker, so it has to end before the function
  // returns, also when the wait has failed.
  evsvc_consumer_unsubscribe(consumer, id, nullptr);
}

void sync_with(EvsvcConsumer *consumer, EvsvcProducer *producer) { sync_by(consumer, producer, "sync", "sync-"); }

// Like sync_with(), through a marker that the bus routes by its "Category"
// alone, so that the subscriptions of a test decide what else reaches us.
void routed_sync(EvsvcConsumer *consumer, EvsvcProducer *producer) {
  sync_by(consumer, producer, "Category", "routed-sync-");
}

// Runs the publisher program with extra environment settings; returns its
// wait status once it has exited, -1 when it could not be run or did not end.
int run_publisher(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  // argv borrows the strings of args, which live until the function returns. The casts are needed
  // because GLib declares the vector without const, and the closing null marks its end.
  std::vector<gchar *> argv{const_cast<gchar *>(EVSVC_PUBLISHER)};
  for (const std::string &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
  argv.push_back(nullptr);
  gchar **envp = g_get_environ();
  for (const std::string &e : env) {
    // Splits at the first equals sign, so a value may contain more of them:
    // "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/evsvc-bus" gives the value
    // "unix:path=/nonexistent/evsvc-bus". Each setting has to contain one.
    const size_t eq = e.find('=');
    // g_environ_setenv() may move the array, so its result replaces envp. It works on a copy and
    // leaves the environment of the test process alone.
    envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  GPid pid = 0;
  g_autoptr(GError) error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would collect the child itself, and the watch below
  // could not learn its status.
  const gboolean spawned = g_spawn_async(nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                         &pid, &error);
  g_strfreev(envp);
  if (!spawned) {
    ADD_FAILURE() << "could not run " << EVSVC_PUBLISHER << ": " << error->message;
    return -1;
  }
  // A context of its own lets the wait below dispatch the child watch without running sources that
  // belong to the default context.
  GMainContext *context = g_main_context_new();
  struct Exit {
    bool done = false;
    int status = -1;
  } exit;
  GSource *watch = g_child_watch_source_new(pid);
  // A child watch callback has other parameters than a GSourceFunc. The macro casts it to the type
  // expected here, and GLib calls it with the pid and the status.
  g_source_set_callback(watch, G_SOURCE_FUNC(+[](GPid child, gint status, gpointer data) noexcept {
                          auto *e = static_cast<Exit *>(data);
                          e->done = true;
                          e->status = status;
                          g_spawn_close_pid(child);
                        }),
                        &exit, nullptr);
  g_source_attach(watch, context);
  const bool exited = rectest::run_until(context, [&] { return exit.done; }, std::chrono::seconds(30));
  // Destroyed before the function returns because the callback writes into the local exit.
  // Destroying detaches the source from the context, and the unref drops the reference held here.
  g_source_destroy(watch);
  g_source_unref(watch);
  g_main_context_unref(context);
  EXPECT_TRUE(exited) << "the publisher did not exit";
  // This is the raw wait status and not the exit code, which is why the tests pass it to
  // g_spawn_check_wait_status().
  return exited ? exit.status : -1;
}

TEST(Evsvc, EventFromAnotherProcessArrivesWithKeysNamespacesAndData) {
  const std::string run = "run-" + std::to_string(getpid());
  Collector got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  subscribe(consumer.get(), {{"run", run.c_str(), nullptr}}, got);
  // The bus does not store signals for later subscribers. The marker proves that the subscription
  // has taken effect before the other process starts to send.
  sync_with(consumer.get(), producer.get());

  const int status = run_publisher({"publish", run});
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(g_spawn_check_wait_status(status, &error)) << (error ? error->message : "");

  // The publisher has exited by now, but its signals may still be on their way through the bus, so
  // their arrival is waited for separately.
  ASSERT_TRUE(got.wait_for(2));
  const std::vector<EvsvcEvent *> events = got.events();
  ASSERT_EQ(events.size(), 2u);
  const EvsvcEvent *declared = events[0];
  EXPECT_EQ(data(declared), "declared " + run);
  EXPECT_EQ(value(declared, "run"), run);
  EXPECT_EQ(name_space(declared, "run"), "<none>");
  EXPECT_EQ(value(declared, "topic"), "recording");
  EXPECT_EQ(name_space(declared, "topic"), "quor.rec");
  EXPECT_EQ(value(declared, "camera"), "cam-7");
  EXPECT_EQ(name_space(declared, "camera"), "quor.video");
  EXPECT_EQ(value(declared, "note"), "declared");
  EXPECT_EQ(name_space(declared, "note"), "<none>");
  EXPECT_EQ(value(declared, "missing"), "<none>");

  // The second event has no camera entry. It must read as missing, though the event just before it
  // had one.
  const EvsvcEvent *undeclared = events[1];
  EXPECT_EQ(data(undeclared), "undeclared " + run);
  EXPECT_EQ(value(undeclared, "topic"), "storage");
  EXPECT_EQ(name_space(undeclared, "topic"), "quor.storage");
  EXPECT_EQ(value(undeclared, "camera"), "<none>");
}

TEST(Evsvc, SameProcessEventsArriveInOrderOnTheServiceThread) {
  Collector got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  subscribe(consumer.get(), {{"order", "yes", nullptr}}, got);

  // No marker goes ahead of the loop, so an event published right after subscribing within the
  // same process has to arrive too. The number travels both as a value and as the data, which
  // shows that the two stay together.
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; i++) {
    const std::string n = std::to_string(i);
    publish(producer.get(), {{"order", nullptr, "yes"}, {"n", nullptr, n.c_str()}}, n.c_str());
  }
  ASSERT_TRUE(got.wait_for(kEvents));
  const std::vector<EvsvcEvent *> events = got.events();
  const std::vector<GThread *> threads = got.threads();
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; i++) {
    EXPECT_EQ(value(events[i], "n"), std::to_string(i));
    EXPECT_EQ(data(events[i]), std::to_string(i));
    // The callbacks must not run on the publishing thread, and all of them have to share one
    // thread. Tests may therefore block in a wait while events are being delivered.
    EXPECT_NE(threads[i], g_thread_self());
    EXPECT_EQ(threads[i], threads[0]);
  }
}

// Mind the order of the strings: a Triple is key, namespace, value, but a Condition is key, value,
// namespace. The red color in namespace "a" is {"color", "a", "red"} in an event and {"color",
// "red", "a"} in an expression.
struct FilterCase {
  const char *what;
  std::vector<Triple> event;
  std::vector<Condition> expression;
  bool delivered;
};

TEST(Evsvc, ExpressionsSelectByValueAndNamespace) {
  // An expression without a namespace accepts any, and one with a namespace refuses an event that
  // has none. With color blue in "a" and red in "b", matching must not stop at the first color
  // entry.
  const std::vector<FilterCase> cases = {
      {"same value", {{"color", nullptr, "red"}}, {{"color", "red", nullptr}}, true},
      {"other value", {{"color", nullptr, "blue"}}, {{"color", "red", nullptr}}, false},
      {"key missing", {{"size", nullptr, "big"}}, {{"color", "red", nullptr}}, false},
      {"same namespace", {{"color", "a", "red"}}, {{"color", "red", "a"}}, true},
      {"other namespace", {{"color", "b", "red"}}, {{"color", "red", "a"}}, false},
      {"event without namespace", {{"color", nullptr, "red"}}, {{"color", "red", "a"}}, false},
      {"expression without namespace", {{"color", "b", "red"}}, {{"color", "red", nullptr}}, true},
      {"namespace only", {{"color", "a", "green"}}, {{"color", nullptr, "a"}}, true},
      {"namespace only, other namespace", {{"color", "b", "green"}}, {{"color", nullptr, "a"}}, false},
      {"all of two keys", {{"color", nullptr, "red"}, {"size", "s", "big"}},
       {{"color", "red", nullptr}, {"size", "big", "s"}}, true},
      {"one of two keys", {{"color", nullptr, "red"}, {"size", "s", "small"}},
       {{"color", "red", nullptr}, {"size", "big", "s"}}, false},
      {"same key in two namespaces", {{"color", "a", "blue"}, {"color", "b", "red"}}, {{"color", "red", "b"}},
       true},
      {"empty expression", {{"color", nullptr, "red"}}, {}, true},
  };

  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  std::vector<std::unique_ptr<Collector>> got;
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string id = std::to_string(i);
    std::vector<Condition> conditions = cases[i].expression;
    // The extra condition ties each subscription to the event of its own case, so all cases can
    // share one consumer. It also means that the empty expression is tested with this one
    // condition added.
    conditions.push_back({"case", id.c_str(), nullptr});
    // Held by pointer, so the address given to the subscription stays valid while the vector
    // grows; a Collector cannot be copied or moved anyway.
    got.push_back(std::make_unique<Collector>());
    subscribe(consumer.get(), conditions, *got.back());
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string id = std::to_string(i);
    std::vector<Triple> entries = cases[i].event;
    entries.push_back({"case", nullptr, id.c_str()});
    publish(producer.get(), entries);
  }
  // A count of zero means something only when the event has had its chance to arrive. The marker
  // is sent last, so everything published before it has been handed out by then.
  sync_with(consumer.get(), producer.get());

  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(got[i]->count(), cases[i].delivered ? 1u : 0u) << cases[i].what;
  // Locals are destroyed in reverse order, and got was declared after consumer. Without this reset
  // the collectors would be gone while their subscriptions were still active.
  consumer.reset();  // no callback after this, so the collectors can go
}

// Each case alone in the process, so that only its own subscription decides
// what the bus routes to us.
TEST(Evsvc, TheBusRoutesWhatTheExpressionsOnRoutedKeysCanMatch) {
  // The reference bus limits a match rule to 1024 bytes, which this value exceeds by itself. The
  // event has to be delivered all the same.
  const std::string long_value(1100, 'v');  // too long for a match rule
  // Some cases cannot be settled by one value per routed key: topic0 carries both "Indexer" and
  // "Status" in one of them. An empty Category must also be told apart from a missing one, so that
  // the former matches and the latter does not.
  const std::vector<FilterCase> cases = {
      {"category", {{"Category", nullptr, "Recording"}}, {{"Category", "Recording", nullptr}}, true},
      {"other category", {{"Category", nullptr, "Storage"}}, {{"Category", "Recording", nullptr}}, false},
      {"category and event name",
       {{"Category", nullptr, "RecordingIndexer"}, {"EventName", nullptr, "DeletedRecording"}},
       {{"Category", "RecordingIndexer", nullptr}, {"EventName", "DeletedRecording", nullptr}}, true},
      {"other event name",
       {{"Category", nullptr, "RecordingIndexer"}, {"EventName", nullptr, "DeletedRecording"}},
       {{"Category", "RecordingIndexer", nullptr}, {"EventName", "DeletedRecordingBlock", nullptr}}, false},
      {"topics in a namespace", {{"topic0", "tnsquor", "Indexer"}, {"topic1", "tnsquor", "Status"}},
       {{"topic0", "Indexer", "tnsquor"}, {"topic1", "Status", "tnsquor"}}, true},
      {"topic in another namespace", {{"topic1", "other", "Status"}}, {{"topic1", "Status", "tnsquor"}}, false},
      {"quotes, commas and backslashes", {{"EventName", nullptr, "it's, a 'test' \\'"}},
       {{"EventName", "it's, a 'test' \\'", nullptr}}, true},
      {"routed key with two values", {{"topic0", "a", "Indexer"}, {"topic0", "b", "Status"}},
       {{"topic0", "Status", "b"}}, true},
      {"routed key twice with one value", {{"Category", "a", "Storage"}, {"Category", "b", "Storage"}},
       {{"Category", "Storage", "b"}}, true},
      {"value too long to route", {{"Category", nullptr, long_value.c_str()}},
       {{"Category", long_value.c_str(), nullptr}}, true},
      {"empty value", {{"Category", nullptr, ""}}, {{"Category", "", nullptr}}, true},
      {"empty value, key missing", {{"EventName", nullptr, "x"}}, {{"Category", "", nullptr}}, false},
      {"expression without routed keys", {{"EventName", nullptr, "x"}}, {}, true},
  };

  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string id = "routed-" + std::to_string(i);
    std::vector<Condition> conditions = cases[i].expression;
    conditions.push_back({"case", id.c_str(), nullptr});
    std::vector<Triple> entries = cases[i].event;
    entries.push_back({"case", nullptr, id.c_str()});
    Collector got;
    const guint sub = subscribe(consumer.get(), conditions, got);
    publish(producer.get(), entries);
    // The marker must be one that is routed by its Category. A marker on an unrouted key could
    // make the bus pass on everything for a while and hide a routing mistake in the case under
    // test.
    routed_sync(consumer.get(), producer.get());
    // Ends before got leaves its scope and before the next case subscribes, so no two cases are
    // ever routed at the same time.
    evsvc_consumer_unsubscribe(consumer.get(), sub, nullptr);
    EXPECT_EQ(got.count(), cases[i].delivered ? 1u : 0u) << cases[i].what;
  }
}

TEST(Evsvc, AProcessGetsOnlyTheEventsItsSubscriptionsCanMatch) {
  Collector got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  subscribe(consumer.get(), {{"Category", "Wanted", nullptr}, {"EventName", "Yes", nullptr}}, got);
  routed_sync(consumer.get(), producer.get());

  // Read after the marker has arrived, so that its signal is not part of the difference taken
  // below.
  const guint64 before = evsvc::event_signals_received();
  // These 100 events each match one of the two conditions and fail the other, so a rule on the
  // category alone or on the event name alone would let half of them through.
  for (int i = 0; i < 50; i++) {
    publish(producer.get(), {{"Category", nullptr, "Unwanted"}, {"EventName", nullptr, "Yes"}});
    publish(producer.get(), {{"Category", nullptr, "Wanted"}, {"EventName", nullptr, "No"}});
  }
  publish(producer.get(), {{"Category", nullptr, "Wanted"}, {"EventName", nullptr, "Yes"}});
  ASSERT_TRUE(got.wait_for(1));
  // Signals of one sender arrive in order: nothing else came before it.
  EXPECT_EQ(evsvc::event_signals_received() - before, 1u);
}

// A consumer that gets some of a producer's events gets every event of their
// streams, so it sees no gap where the others were routed elsewhere.
TEST(Evsvc, EventsRoutedElsewhereAreNotMissed) {
  Collector got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  subscribe(consumer.get(), {{"Category", "Some", nullptr}}, got);
  routed_sync(consumer.get(), producer.get());

  rectest::LogCapture cap;
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; i++) {
    // Even and Odd differ in a key that the subscription does not mention, so all 40 of these must
    // arrive. If one sequence ran over every event of the producer, the "Other" events in between
    // would look like gaps.
    publish(producer.get(), {{"Category", nullptr, "Some"}, {"EventName", nullptr, i % 2 ? "Odd" : "Even"}});
    publish(producer.get(), {{"Category", nullptr, "Other"}});
  }
  ASSERT_TRUE(got.wait_for(kEvents));
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "Missed"), 0u) << cap.dump();
}

// A callback that stays inside until the test lets it go. The test waits for entered, sets
// release, and reads returned to see whether the callback was through.
struct Blocking {
  rectest::Notifier notifier;
  int calls = 0;          // guarded by notifier
  bool entered = false;   // guarded by notifier
  bool release = false;   // guarded by notifier
  bool returned = false;  // guarded by notifier

  static void callback(EvsvcEvent *event, gpointer data) noexcept {
    auto *self = static_cast<Blocking *>(data);
    evsvc_free_event(event);
    self->notifier.update([&] {
      self->calls++;
      self->entered = true;
    });
    // Waits between the two updates and not within one, since the test needs the notifier to set
    // release.
    self->notifier.wait_until([&] { return self->release; });
    self->notifier.update([&] { self->returned = true; });
  }
};

TEST(Evsvc, UnsubscribeReturnsOnlyAfterTheRunningCallback) {
  Blocking blocking;
  Collector others;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  const guint id = subscribe(consumer.get(), {{"block", "yes", nullptr}}, Blocking::callback, &blocking);
  publish(producer.get(), {{"block", nullptr, "yes"}});
  // Unsubscribing has to start while the callback is running. Otherwise it could win the race, and
  // there would be nothing for it to wait for.
  ASSERT_TRUE(blocking.notifier.wait_until([&] { return blocking.entered; }));

  // Installed before the thread starts, so that the debug message looked for below cannot be
  // logged unseen.
  rectest::LogCapture cap;
  bool unsubscribed = false;        // guarded by blocking.notifier
  bool returned_before = false;     // guarded by blocking.notifier
  // A separate thread is needed because the call blocks until the callback returns, and the
  // callback returns once this test has set release.
  std::thread unsubscriber([&] {
    evsvc_consumer_unsubscribe(consumer.get(), id, nullptr);
    // Both flags are taken in one update, so returned_before tells how far the callback was when
    // the unsubscribe call came back.
    blocking.notifier.update([&] {
      unsubscribed = true;
      returned_before = blocking.returned;
    });
  });
  // The unsubscriber is now waiting for the callback.
  EXPECT_TRUE(rectest::run_until(nullptr, [&] {
    return cap.count(G_LOG_LEVEL_DEBUG, "Waiting for a callback of subscription " + std::to_string(id) +
                                            " to return") == 1;
  })) << cap.dump();
  bool early = true;
  // Reading unsubscribed and setting release in one update leaves no gap between them: if early is
  // true, the call came back before the callback was allowed to finish. The log message seen above
  // rules out that the thread had simply not started.
  blocking.notifier.update([&] {
    early = unsubscribed;
    blocking.release = true;
  });
  // After the join the two flags can be read without the notifier, as the other thread no longer
  // exists.
  unsubscriber.join();
  EXPECT_FALSE(early);
  EXPECT_TRUE(returned_before);

  // Nothing more for the ended subscription.
  publish(producer.get(), {{"block", nullptr, "yes"}});
  // The marker follows the second event, so that event would have been delivered by now if the
  // subscription were still active. The count has to stay at 1.
  sync_with(consumer.get(), producer.get());
  int calls = 0;
  blocking.notifier.update([&] { calls = blocking.calls; });
  EXPECT_EQ(calls, 1);
}

// Ends its own subscription from inside the callback, either alone or together with the consumer.
// The struct belongs to the test and outlives both, so the callback can still use it after the
// consumer is freed.
struct SelfEnding {
  EvsvcConsumer *consumer = nullptr;
  guint id = 0;
  bool free_consumer = false;  // free the whole consumer instead of unsubscribing
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  rectest::Notifier notifier;

  static void callback(EvsvcEvent *event, gpointer data) noexcept {
    auto *self = static_cast<SelfEnding *>(data);
    evsvc_free_event(event);
    self->calls++;
    // Elsewhere both calls wait for a running callback. Here that callback is the caller, so
    // waiting for it would never end; the calls have to recognise this and return.
    if (self->free_consumer)
      evsvc_consumer_free(self->consumer);
    else
      evsvc_consumer_unsubscribe(self->consumer, self->id, nullptr);
    self->notifier.update([&] { self->done = true; });
  }
};

TEST(Evsvc, EndingASubscriptionFromItsOwnCallback) {
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");

  SelfEnding unsub;
  unsub.consumer = consumer.get();
  // The callback reads id, so it has to be stored before the first matching event is published.
  // The loop that publishes comes after both subscriptions.
  unsub.id = subscribe(consumer.get(), {{"self", "unsubscribe", nullptr}}, SelfEnding::callback, &unsub);
  ASSERT_NE(unsub.id, 0u);

  SelfEnding freeing;
  freeing.free_consumer = true;
  // A plain pointer and not a Consumer, because the callback frees it. A unique_ptr would free it
  // a second time at the end of the test.
  freeing.consumer = evsvc_consumer_new("freed in callback");
  freeing.id = subscribe(freeing.consumer, {{"self", "free", nullptr}}, SelfEnding::callback, &freeing);

  // The first event of each kind ends its subscription. The other two may already be waiting
  // behind it and must still be discarded, so both counts end at 1.
  for (int i = 0; i < 3; i++) {
    publish(producer.get(), {{"self", nullptr, "unsubscribe"}});
    publish(producer.get(), {{"self", nullptr, "free"}});
  }
  // Both callbacks must be through before the test goes on, since they write into locals and one
  // of them is using the consumer that the marker needs next.
  EXPECT_TRUE(unsub.notifier.wait_until([&] { return unsub.done.load(); }));
  EXPECT_TRUE(freeing.notifier.wait_until([&] { return freeing.done.load(); }));
  sync_with(consumer.get(), producer.get());
  EXPECT_EQ(unsub.calls.load(), 1);
  EXPECT_EQ(freeing.calls.load(), 1);
}

TEST(Evsvc, LastConsumerFreedFromItsCallbackStopsTheService) {
  SelfEnding freeing;
  freeing.free_consumer = true;
  freeing.consumer = evsvc_consumer_new("last");
  freeing.id = subscribe(freeing.consumer, {{"last", "yes", nullptr}}, SelfEnding::callback, &freeing);
  {
    // The producer is freed at the end of this block, which leaves the consumer as the last user
    // of the service. The event published just before that must still be delivered.
    Producer producer = make_producer("test");
    sync_with(freeing.consumer, producer.get());
    publish(producer.get(), {{"last", nullptr, "yes"}});
  }
  EXPECT_TRUE(freeing.notifier.wait_until([&] { return freeing.done.load(); }));

  // A new service starts for the next users.
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  // A marker that makes the round trip shows that the service can start again after it was stopped
  // from one of its own callbacks.
  sync_with(consumer.get(), producer.get());
  EXPECT_EQ(freeing.calls.load(), 1);
}

TEST(Evsvc, DeclarationCompletes) {
  Producer producer = make_producer("test");
  EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_add_key_value(declaration, "topic", "recording", EVSVC_TYPE_TEXT);
  const guint id = evsvc_producer_declare(producer.get(), declaration);
  // The declaration can be freed at once: preparing an event from its id below still yields the
  // declared value.
  evsvc_declaration_free(declaration);
  ASSERT_NE(id, 0u);
  // Declaring completes asynchronously, so the state is polled. The next id was never handed out
  // and has to read as not complete.
  EXPECT_TRUE(rectest::run_until(nullptr, [&] { return evsvc_producer_declaration_complete(producer.get(), id); }));
  EXPECT_FALSE(evsvc_producer_declaration_complete(producer.get(), id + 1));

  EvsvcEvent *event = evsvc_producer_prepare_event(producer.get(), id);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(value(event, "topic"), "recording");
  evsvc_free_event(event);
}

// A prepared event's values: the declaration's fixed keys, values set in
// the declared namespace of their key, replaced and removed in place, and
// invalid UTF-8 repaired in keys and values alike (a repaired key still
// names the same entry).
TEST(Evsvc, PreparedEventValuesTakeTheirDeclaredNamespaces) {
  Producer producer = make_producer("test");
  // topic0 is declared with a value and so is present in each prepared event. Id and Plain are
  // declared without one and appear only when they are set, Id then in its namespace "ids".
  EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_add_key_value(declaration, "topic0", "Recording", EVSVC_TYPE_TEXT);
  evsvc_declaration_set_namespace(declaration, "topic0", "tns");
  evsvc_declaration_add_key(declaration, "Id", EVSVC_TYPE_TEXT);
  evsvc_declaration_set_namespace(declaration, "Id", "ids");
  evsvc_declaration_add_key(declaration, "Plain", EVSVC_TYPE_TEXT);
  const guint id = evsvc_producer_declare(producer.get(), declaration);
  evsvc_declaration_free(declaration);

  // Two events of one declaration do not share their values.
  EvsvcEvent *event = evsvc_producer_prepare_event(producer.get(), id);
  EvsvcEvent *other = evsvc_producer_prepare_event(producer.get(), id);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(other, nullptr);
  evsvc_set_event_value(event, "Id", "first");
  evsvc_set_event_value(event, "Plain", "p");
  evsvc_set_event_value(event, "Undeclared", "u");
  // Replaces the value in place, so Id keeps its position behind topic0. After Plain is removed
  // further down, the entries are topic0, Id, Undeclared and the repaired key, in that order.
  evsvc_set_event_value(event, "Id", "second");
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, which D-Bus requires of its strings.
  // Each becomes U+FFFD, and the second call with the same raw key has to find the entry stored
  // under the repaired one.
  evsvc_set_event_value(event, "bad\xff", "v\xfe");
  evsvc_set_event_value(event, "bad\xff", "again\xfe");
  evsvc_set_event_value(event, "Plain", nullptr);
  evsvc_set_event_value(other, "Id", "other");

  const std::vector<std::array<std::string, 3>> want = {
      {"topic0", "tns", "Recording"}, {"Id", "ids", "second"}, {"Undeclared", "", "u"},
      {"bad\uFFFD", "", "again\uFFFD"}};
  // Fatal, because the loop below indexes both lists by the size of want. An empty name_space in
  // an entry stands for no namespace.
  ASSERT_EQ(event->entries.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(event->entries[i].key, want[i][0]) << i;
    EXPECT_EQ(event->entries[i].name_space, want[i][1]) << i;
    EXPECT_EQ(event->entries[i].value, want[i][2]) << i;
  }
  EXPECT_EQ(value(other, "Id"), "other");
  EXPECT_EQ(value(other, "topic0"), "Recording");
  evsvc_free_event(other);
  evsvc_free_event(event);
}

// Emits an event signal the way another client would, on a connection of the test.
void emit_raw(GDBusConnection *connection, const char *producer, guint64 instance, guint64 sequence,
              const char *run, const char *payload) {
  // The builder is handed to g_variant_new(), which ends it, so it needs no clearing here. The
  // single entry is key "gap", no namespace, value run.
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a(sss)"));
  g_variant_builder_add(&entries, "(sss)", "gap", "", run);
  g_autoptr(GError) error = nullptr;
  // Emitting only queues the signal, so the caller has to flush the connection. The two numbers go
  // through variable arguments as "t", which requires exactly 64 bits; the guint64 parameters
  // ensure that.
  EXPECT_TRUE(g_dbus_connection_emit_signal(connection, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE,
                                            EVSVC_SIGNAL_EVENT,
                                            g_variant_new("(ssssstta(sss)s)", "", "", "", "", producer, instance,
                                                          sequence, &entries, payload),
                                            &error))
      << error->message;
}

// A connection of the test's own to the private bus, beside the client's,
// for speaking to the bus directly.
GDBusConnection *raw_connection(GError **error) {
  // Creates a new connection instead of the shared one that g_bus_get_sync() would return, so the
  // client sees the test as a different sender. The caller owns the result, which is null when
  // error is set.
  return g_dbus_connection_new_for_address_sync(
      rectest::private_bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION |
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT),
      nullptr, nullptr, error);
}

TEST(Evsvc, SequenceGapsAreReportedPerProducer) {
  Collector got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  subscribe(consumer.get(), {{"gap", "run", nullptr}}, got);
  sync_with(consumer.get(), producer.get());

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) raw = raw_connection(&error);
  ASSERT_NE(raw, nullptr) << error->message;

  rectest::LogCapture cap;
  emit_raw(raw, "raw-producer", 42, 1, "run", "one");
  emit_raw(raw, "raw-producer", 42, 2, "run", "two");
  // The first number seen from an instance is its starting point, so beginning at 5 is no gap.
  // Instance 43 goes on with 6 later, which is no gap either.
  emit_raw(raw, "other-instance", 43, 5, "run", "first of another instance");
  // A signal of a foreign shape is ignored.
  EXPECT_TRUE(g_dbus_connection_emit_signal(raw, nullptr, EVSVC_OBJECT_PATH, EVSVC_INTERFACE, EVSVC_SIGNAL_EVENT,
                                            g_variant_new("(s)", "junk"), nullptr));
  // Instance 42 was last at 2, so the numbers 3, 4, 5 and 6 are missing. That is the "Missed 4"
  // expected below, and the numbers of instance 43 must not disturb it.
  emit_raw(raw, "raw-producer", 42, 7, "run", "seven");
  emit_raw(raw, "other-instance", 43, 6, "run", "second of another instance");
  // Pushes the queued signals out to the bus, so that the wait below depends on delivery alone.
  ASSERT_TRUE(g_dbus_connection_flush_sync(raw, nullptr, &error)) << error->message;

  // Five and not six, because the signal of foreign shape never reaches the callback. The order is
  // one, two, 43's first, seven, 43's second, which puts "seven" at index 3.
  ASSERT_TRUE(got.wait_for(5)) << cap.dump();
  const std::vector<EvsvcEvent *> events = got.events();
  EXPECT_EQ(data(events[3]), "seven");
  EXPECT_EQ(value(events[3], "gap"), "run");
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Missed 4 events from producer 'raw-producer'"), 1u) << cap.dump();
  // The exact message was counted above; this wider count shows that there was no other report of
  // a gap.
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "Missed"), 1u) << cap.dump();
  g_dbus_connection_close_sync(raw, nullptr, nullptr);
}

// A received event names the connection that sent it; a locally built one
// names none.
TEST(Evsvc, ReceivedEventsNameTheirSender) {
  Collector got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("test");
  subscribe(consumer.get(), {{"gap", "sender", nullptr}}, got);
  sync_with(consumer.get(), producer.get());
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) raw = raw_connection(&error);
  ASSERT_NE(raw, nullptr) << error->message;
  emit_raw(raw, "raw-producer", 1, 1, "sender", "one");
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_STREQ(evsvc_event_get_sender(got.events()[0]), g_dbus_connection_get_unique_name(raw));
  EvsvcEvent *local = evsvc_event_new();
  EXPECT_EQ(evsvc_event_get_sender(local), nullptr);
  evsvc_free_event(local);
  g_dbus_connection_close_sync(raw, nullptr, nullptr);
}

// The process id of the bus daemon, asked of the bus itself.
pid_t bus_daemon_pid(GDBusConnection *connection) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.DBus"), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  EXPECT_NE(reply, nullptr) << error->message;
  // Stays 0 when the call fails. The caller has to check that before it uses the result as a
  // process id.
  guint32 pid = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &pid);
  return static_cast<pid_t>(pid);
}

// Reads the line "VmRSS:" of the Linux status file. The label has six characters, and std::stol()
// skips the blanks after it and stops at the unit: "VmRSS:   20480 kB" gives 20480. Returns -1 if
// there is no such line.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Sums N over the messages of the form prefix N suffix.
guint64 sum_counts(const rectest::LogCapture &cap, const std::string &prefix, const std::string &suffix) {
  guint64 sum = 0;
  for (const rectest::LogRecord &r : cap.records()) {
    if (r.level != G_LOG_LEVEL_WARNING || r.message.rfind(prefix, 0) != 0) continue;
    // The length is checked first because the subtraction is unsigned and would wrap around for a
    // message shorter than the suffix.
    if (r.message.size() < suffix.size() || r.message.compare(r.message.size() - suffix.size(), suffix.size(),
                                                              suffix) != 0)
      continue;
    // Parsing stops at the first character that is not a digit, so "Missed 4 events from producer
    // 'flood'" adds 4.
    sum += g_ascii_strtoull(r.message.c_str() + prefix.size(), nullptr, 10);
  }
  return sum;
}

// Counts events and frees them at once, where a Collector would hold on to all the payloads of the
// flood. Its wait allows 60 seconds because thousands of large events have to pass through the
// bus.
struct Counter {
  rectest::Notifier notifier;
  guint64 n = 0;  // guarded by notifier

  static void callback(EvsvcEvent *event, gpointer data) noexcept {
    evsvc_free_event(event);
    auto *self = static_cast<Counter *>(data);
    self->notifier.update([&] { self->n++; });
  }
  bool wait_for(guint64 want) {
    return notifier.wait_until([&] { return n >= want; }, std::chrono::seconds(60));
  }
};

// Sets the least time between repeated warnings for one test.
class WarningInterval {
 public:
  explicit WarningInterval(gint64 usec) { evsvc::set_warning_interval_for_testing(usec); }
  ~WarningInterval() { evsvc::set_warning_interval_for_testing(-1); }
  WarningInterval(const WarningInterval &) = delete;
  WarningInterval &operator=(const WarningInterval &) = delete;
};

// A sender that outruns a stalled bus: what waits stays under the cap, and
// every event that did not fit is counted, warned of, and seen as missed.
// The bus takes nothing while it is stopped, so after one wait for room the
// sends drop at once and the flood ends. (Every count is warned of at once
// here, so that the counts add up.)
TEST(Evsvc, FloodOfAStalledBusIsBoundedAndCounted) {
  WarningInterval every_count(0);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) raw = raw_connection(&error);
  ASSERT_NE(raw, nullptr) << error->message;
  const pid_t daemon = bus_daemon_pid(raw);
  ASSERT_GT(daemon, 0);

  Counter got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("flood");
  subscribe(consumer.get(), {{"Category", "Flood", nullptr}}, Counter::callback, &got);
  routed_sync(consumer.get(), producer.get());

  constexpr int kEvents = 6000;
  const std::string payload(10000, 'x');  // 60 MB in all, far beyond the cap
  rectest::LogCapture cap;
  evsvc::reset_send_queue_high_water();
  const long rss_before = resident_kib();
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  for (int i = 0; i < kEvents; i++) publish(producer.get(), {{"Category", nullptr, "Flood"}}, payload.c_str());
  const long rss_after = resident_kib();
  ASSERT_EQ(kill(daemon, SIGCONT), 0);

  const guint64 dropped = evsvc_producer_get_dropped_events(producer.get());
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<guint64>(kEvents));
  EXPECT_LE(evsvc::send_queue_high_water(), static_cast<gint64>(EVSVC_SEND_QUEUE_CAP_BYTES));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The queue's own memory is about twice its count; allow for the heap's slack.
  EXPECT_LT(rss_after - rss_before, 32 * 1024) << "grew by " << rss_after - rss_before << " KiB";
#else
  (void)rss_before;
  (void)rss_after;
#endif

  // Everything queued arrives; the next event shows the consumer the gap.
  ASSERT_TRUE(got.wait_for(kEvents - dropped)) << cap.dump();
  publish(producer.get(), {{"Category", nullptr, "Flood"}}, "after");
  ASSERT_TRUE(got.wait_for(kEvents - dropped + 1));
  routed_sync(consumer.get(), producer.get());
  got.notifier.update([&] { EXPECT_EQ(got.n, kEvents - dropped + 1); });
  EXPECT_EQ(sum_counts(cap, "Missed ", " events from producer 'flood'"), dropped) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Dropping the events of producer 'flood': the send queue is full"), 1u);
  EXPECT_EQ(sum_counts(cap, "Dropped ", " events of producer 'flood' while the send queue was full"), dropped);
  g_dbus_connection_close_sync(raw, nullptr, nullptr);
}

// Warnings of one kind and source, as (messages, sum of their counts).
struct Warned {
  size_t messages = 0;
  guint64 counted = 0;
};
Warned warned(const rectest::LogCapture &cap, const std::string &first, const std::string &prefix,
              const std::string &suffix) {
  Warned w;
  w.messages = cap.count(G_LOG_LEVEL_WARNING, first) + cap.count_containing(G_LOG_LEVEL_WARNING, suffix);
  w.counted = sum_counts(cap, prefix, suffix);
  return w;
}

// Warnings a burst may give: the first, then one per interval begun.
size_t allowed_warnings(gint64 began_us) {
  return 2 + static_cast<size_t>((g_get_monotonic_time() - began_us) / evsvc::warning_interval_us());
}

// Sets the longest wait of a send for room for one test.
class SendWait {
 public:
  explicit SendWait(gint64 usec) { evsvc::set_send_wait_for_testing(usec); }
  ~SendWait() { evsvc::set_send_wait_for_testing(-1); }
  SendWait(const SendWait &) = delete;
  SendWait &operator=(const SendWait &) = delete;
};

// A burst far larger than the send queue, on a bus that keeps taking
// messages: each send waits for room instead of dropping, and every event
// arrives.
TEST(Evsvc, BurstBeyondTheQueueOfALiveBusArrivesWhole) {
  Counter got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("burst");
  subscribe(consumer.get(), {{"Category", "Burst", nullptr}}, Counter::callback, &got);
  routed_sync(consumer.get(), producer.get());

  // Room for about two events, 3 000 sent at once.
  constexpr guint64 kEvents = 3000;
  const std::string payload(2000, 'x');
  evsvc::set_send_queue_cap_for_testing(2 * (2000 + 1024));
  rectest::LogCapture cap;
  for (guint64 i = 0; i < kEvents; i++) publish(producer.get(), {{"Category", nullptr, "Burst"}}, payload.c_str());
  evsvc::set_send_queue_cap_for_testing(0);
  EXPECT_EQ(evsvc_producer_get_dropped_events(producer.get()), 0u);
  ASSERT_TRUE(got.wait_for(kEvents)) << cap.dump();
  routed_sync(consumer.get(), producer.get());
  got.notifier.update([&] { EXPECT_EQ(got.n, kEvents); });
  EXPECT_EQ(cap.count_containing(G_LOG_LEVEL_WARNING, "the send queue is full"), 0u) << cap.dump();
}

// A burst of drops on a send queue that keeps filling and draining gives
// the first warning and then a few counts, not one warning per fill; the
// counts add up to the drops once the producer goes. (Sends drop at once
// here instead of waiting for room, so that the live bus fills the queue.)
TEST(Evsvc, DropsOfABurstAreWarnedOfInAFewCounts) {
  SendWait no_wait(0);
  Counter got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("burst");
  subscribe(consumer.get(), {{"Category", "Burst", nullptr}}, Counter::callback, &got);
  routed_sync(consumer.get(), producer.get());

  // A queue of room for about two events, on a live bus: it fills and
  // drains again all through the burst.
  const std::string payload(2000, 'x');
  evsvc::set_send_queue_cap_for_testing(2 * (2000 + 1024));
  rectest::LogCapture cap;
  const gint64 began = g_get_monotonic_time();
  guint64 sent = 0, fills = 0;
  bool full = false;
  for (int i = 0; i < 100000 && fills < 50; i++) {
    const guint64 before = evsvc_producer_get_dropped_events(producer.get());
    publish(producer.get(), {{"Category", nullptr, "Burst"}}, payload.c_str());
    const bool dropped_now = evsvc_producer_get_dropped_events(producer.get()) != before;
    if (dropped_now && !full) fills++;
    if (!dropped_now) sent++;
    full = dropped_now;
  }
  evsvc::set_send_queue_cap_for_testing(0);
  const guint64 dropped = evsvc_producer_get_dropped_events(producer.get());
  // The queue filled again and again.
  ASSERT_GE(fills, 10u) << dropped << " drops, " << sent << " sent";
  const size_t allowed = allowed_warnings(began);
  producer.reset();  // warns of the drops not counted yet

  const std::string first = "Dropping the events of producer 'burst': the send queue is full";
  const Warned w = warned(cap, first, "Dropped ", " events of producer 'burst' while the send queue was full");
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, first), 1u) << cap.dump();
  EXPECT_LE(w.messages, allowed + 1) << dropped << " drops in " << fills << " fills, " << sent << " sent";
  EXPECT_EQ(w.counted, dropped);
  consumer.reset();  // the last client: the missed events still pending are warned of, captured
}

// A stream with a gap after every event: the first gap is warned of at
// once, later ones only in a count every interval, not once per gap; the
// gap subscribers still hear of every gap.
TEST(Evsvc, GapsOfABurstAreWarnedOfInAFewCounts) {
  Collector got;
  Consumer consumer = make_consumer("test");
  Producer producer = make_producer("sync-producer");
  subscribe(consumer.get(), {{"gap", "burst", nullptr}}, got);
  struct Gaps {
    std::atomic<guint64> missed{0};
  } gaps;
  ASSERT_NE(evsvc_consumer_subscribe_gaps(
                consumer.get(),
                [](const gchar *name, guint64 missed, gpointer data) noexcept {
                  if (g_strcmp0(name, "gappy") == 0) static_cast<Gaps *>(data)->missed += missed;
                },
                &gaps),
            0u);
  sync_with(consumer.get(), producer.get());

  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) raw = raw_connection(&error);
  ASSERT_NE(raw, nullptr) << error->message;
  constexpr guint64 kEvents = 300;
  rectest::LogCapture cap;
  const gint64 began = g_get_monotonic_time();
  for (guint64 i = 0; i < kEvents; i++) emit_raw(raw, "gappy", 7, 1 + 2 * i, "burst", "x");
  ASSERT_TRUE(g_dbus_connection_flush_sync(raw, nullptr, &error)) << error->message;
  ASSERT_TRUE(got.wait_for(kEvents)) << cap.dump();
  const size_t allowed = allowed_warnings(began);

  EXPECT_EQ(gaps.missed.load(), kEvents - 1);
  const std::vector<rectest::LogRecord> records = cap.records();
  size_t messages = 0;
  for (const rectest::LogRecord &r : records) messages += r.message.find("from producer 'gappy'") != std::string::npos;
  EXPECT_GE(messages, 1u);
  EXPECT_LE(messages, allowed) << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_WARNING, "Missed 1 events from producer 'gappy'"), 1u) << cap.dump();
  g_dbus_connection_close_sync(raw, nullptr, nullptr);
  // The last client stops the service thread, which warns of the missed
  // events still pending: while captured.
  producer.reset();
  consumer.reset();
}

TEST(Evsvc, UnreachableBusDropsEventsAndNeverCompletes) {
  // Done in a separate process, because the unreachable address is passed in the environment and
  // must not affect the connection that this process uses. The program's exit status carries the
  // result.
  const int status = run_publisher({"unreachable"}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/evsvc-bus"});
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(g_spawn_check_wait_status(status, &error)) << (error ? error->message : "");
}

TEST(Evsvc, NullArgumentsAreRefused) {
  // Takes in the criticals that the refused calls log, so that they can be checked at the end.
  rectest::LogCapture cap;
  evsvc_producer_free(nullptr);
  evsvc_consumer_free(nullptr);
  evsvc_declaration_free(nullptr);
  evsvc_expression_free(nullptr);
  evsvc_free_event(nullptr);
  evsvc_declaration_add_key_value(nullptr, "k", "v", EVSVC_TYPE_TEXT);
  evsvc_declaration_add_key(nullptr, "k", EVSVC_TYPE_TEXT);
  evsvc_declaration_set_nice_names(nullptr, "k", "K", "V");
  evsvc_declaration_add_key_tag(nullptr, "k", "t");
  evsvc_declaration_set_namespace(nullptr, "k", "n");
  // Refused calls return the neutral value of their type: 0 for ids and counts, FALSE for states,
  // null for events and strings.
  EXPECT_EQ(evsvc_producer_declare(nullptr, nullptr), 0u);
  EXPECT_FALSE(evsvc_producer_declaration_complete(nullptr, 1));
  EXPECT_EQ(evsvc_producer_prepare_event(nullptr, 1), nullptr);
  evsvc_producer_send_async(nullptr, nullptr);
  EXPECT_EQ(evsvc_producer_get_dropped_events(nullptr), 0u);
  evsvc_set_event_value(nullptr, "k", "v");
  evsvc_event_set_value_in_namespace(nullptr, "k", "n", "v");
  evsvc_set_event_data(nullptr, "d");
  EXPECT_EQ(evsvc_get_event_value(nullptr, "k"), nullptr);
  EXPECT_EQ(evsvc_get_event_namespace(nullptr, "k"), nullptr);
  EXPECT_EQ(evsvc_get_event_data(nullptr), nullptr);
  evsvc_expression_add_key_value(nullptr, "k", "v");
  evsvc_expression_set_namespace(nullptr, "k", "n");
  EXPECT_EQ(evsvc_consumer_subscribe(nullptr, nullptr, nullptr, nullptr), 0u);
  evsvc_consumer_unsubscribe(nullptr, 1, nullptr);

  // Declaration details for an undeclared key, and unknown identifiers.
  EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_set_namespace(declaration, "undeclared", "n");
  evsvc_declaration_free(declaration);
  Producer producer = make_producer(nullptr);
  // The producer is new and has declared nothing, so 99 cannot be one of its ids. The unsubscribe
  // below does the same with an id that the consumer never gave out.
  EXPECT_EQ(evsvc_producer_prepare_event(producer.get(), 99), nullptr);
  Consumer consumer = make_consumer(nullptr);
  evsvc_consumer_unsubscribe(consumer.get(), 99, nullptr);
  // Here the consumer is real, so the refusal is due to the missing expression and callback.
  EXPECT_EQ(evsvc_consumer_subscribe(consumer.get(), nullptr, nullptr, nullptr), 0u);
  // Asks for at least one critical and not for a number, which leaves open which of the calls log
  // and which return silently.
  EXPECT_GT(cap.count_level(G_LOG_LEVEL_CRITICAL), 0u);
}

}  // namespace
