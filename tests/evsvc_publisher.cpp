// A second process for the event service tests.
//
//   evsvc_publisher publish RUN
//     sends two events whose key "run" is RUN: one of a declared type, then
//     one without a declaration; exits 0 once both are sent.
//   evsvc_publisher unreachable
//     with the bus address pointing nowhere: declares, subscribes and sends,
//     and checks that nothing completes and nothing crashes; exits 0.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

#include "evsvc.h"

namespace {

// Raised by log_handler(), which GLib runs on whichever thread logs, and read by unreachable() on
// the main thread, hence atomic.
std::atomic<int> connect_failures{0};  // "Could not connect" warnings seen
std::atomic<int> drop_warnings{0};     // "Dropping the events" warnings seen

// Matching is by message prefix, so the wording of these warnings is part of the test: with other
// wording the counters stay at 0 and unreachable() returns 3. The level is a bit mask that can
// carry further flags, so it is tested with & and not compared.
void log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) noexcept {
  if (message != nullptr && (level & G_LOG_LEVEL_WARNING) != 0) {
    if (g_str_has_prefix(message, "Could not connect to the event bus")) connect_failures++;
    if (g_str_has_prefix(message, "Dropping the events of producer")) drop_warnings++;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

// Iterates a context of our own until pred() holds or the deadline passes.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Nothing but the tick below is attached to this context, so iterating it does not dispatch
  // sources of the default context; pred() has to become true by other means.
  GMainContext *context = g_main_context_new();
  // The blocking iteration below returns only when a source is ready. Without this 2 ms tick it
  // would sleep forever, and neither pred() nor the deadline would be looked at again.
  GSource *tick = g_timeout_source_new(2);
  g_source_set_callback(tick, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Tested before the first sleep, so a condition that already holds costs no wait, and again
  // after each iteration, so one that turns true during the last sleep still counts.
  bool ok = pred();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
    ok = pred();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  g_main_context_unref(context);
  return ok;
}

void ignore_event(EvsvcEvent *event, gpointer) noexcept { evsvc_free_event(event); }

int publish(const char *run) {
  EvsvcProducer *producer = evsvc_producer_new("publisher");
  EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_add_key_value(declaration, "topic", "recording", EVSVC_TYPE_TEXT);
  evsvc_declaration_set_namespace(declaration, "topic", "quor.rec");
  // topic and run get their values here, while camera and note are declared as bare keys and
  // filled in on the event itself.
  evsvc_declaration_add_key_value(declaration, "run", run, EVSVC_TYPE_TEXT);
  evsvc_declaration_add_key(declaration, "camera", EVSVC_TYPE_TEXT);
  evsvc_declaration_set_namespace(declaration, "camera", "quor.video");
  evsvc_declaration_set_nice_names(declaration, "camera", "Camera", nullptr);
  evsvc_declaration_add_key_tag(declaration, "camera", "source");
  evsvc_declaration_add_key(declaration, "note", EVSVC_TYPE_TEXT);
  const guint id = evsvc_producer_declare(producer, declaration);
  evsvc_declaration_free(declaration);
  // The event is prepared from the declaration's id only once the declaration is complete; after
  // 10 seconds without that, nothing is sent and the exit code is 2.
  if (!wait_for([&] { return evsvc_producer_declaration_complete(producer, id) != FALSE; })) {
    g_printerr("the declaration did not complete\n");
    evsvc_producer_free(producer);
    return 2;
  }

  EvsvcEvent *event = evsvc_producer_prepare_event(producer, id);
  evsvc_set_event_value(event, "camera", "cam-7");
  evsvc_set_event_value(event, "note", "declared");
  // With RUN "42" the two events carry "declared 42" and "undeclared 42", which tells them apart
  // at the receiver.
  g_autofree gchar *data = g_strdup_printf("declared %s", run);
  evsvc_set_event_data(event, data);
  evsvc_producer_send_async(producer, event);
  evsvc_free_event(event);

  // No declaration id is involved here, so the event has to bring topic and run itself.
  event = evsvc_event_new();
  evsvc_event_set_value_in_namespace(event, "topic", "quor.storage", "storage");
  evsvc_event_set_value_in_namespace(event, "run", nullptr, run);
  g_autofree gchar *data2 = g_strdup_printf("undeclared %s", run);
  evsvc_set_event_data(event, data2);
  evsvc_producer_send_async(producer, event);
  evsvc_free_event(event);

  // Freeing the last producer sends what is queued before the connection goes.
  evsvc_producer_free(producer);
  return 0;
}

int unreachable() {
  EvsvcConsumer *consumer = evsvc_consumer_new("unreachable");
  EvsvcExpression *expression = evsvc_expression_new();
  evsvc_expression_add_key_value(expression, "run", "x");
  const guint sub = evsvc_consumer_subscribe(consumer, expression, ignore_event, nullptr);
  evsvc_expression_free(expression);

  EvsvcProducer *producer = evsvc_producer_new("unreachable");
  EvsvcDeclaration *declaration = evsvc_declaration_new(EVSVC_DECLARATION_KIND_DEFAULT);
  evsvc_declaration_add_key_value(declaration, "run", "x", EVSVC_TYPE_TEXT);
  const guint id = evsvc_producer_declare(producer, declaration);
  evsvc_declaration_free(declaration);
  EvsvcEvent *event = evsvc_producer_prepare_event(producer, id);
  evsvc_producer_send_async(producer, event);  // queued, then dropped

  int rc = 0;
  // The connection attempt fails asynchronously, so the checks below wait for its warning first.
  if (!wait_for([] { return connect_failures.load() > 0; })) {
    g_printerr("no warning about the failed connection\n");
    rc = 3;
  }
  if (evsvc_producer_declaration_complete(producer, id)) {
    g_printerr("a declaration completed without a bus\n");
    rc = 3;
  }
  // Sends the same event a second time, now after the failure is known; it therefore stays
  // allocated until the end of the function.
  evsvc_producer_send_async(producer, event);
  // Two sends must give exactly one warning: 0 would mean a silent loss, 2 a warning per event. A
  // failed check only sets rc, so the remaining checks and the cleanup still run.
  if (drop_warnings.load() != 1) {
    g_printerr("expected one warning about dropped events, saw %d\n", drop_warnings.load());
    rc = 3;
  }
  evsvc_free_event(event);
  evsvc_consumer_unsubscribe(consumer, sub, nullptr);
  evsvc_producer_free(producer);
  evsvc_consumer_free(consumer);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  // Installed before any event service call, so that no warning escapes the counters.
  g_log_set_default_handler(log_handler, nullptr);
  if (argc == 3 && strcmp(argv[1], "publish") == 0) return publish(argv[2]);
  if (argc == 2 && strcmp(argv[1], "unreachable") == 0) return unreachable();
  g_printerr("usage: %s publish RUN | unreachable\n", argv[0]);
  return 1;
}
