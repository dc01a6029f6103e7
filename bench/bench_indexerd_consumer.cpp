// The floor of the ingest benchmark: a bare consumer process that only
// counts the recording events of each recording and prints
// "<recording> <count>" when that recording's FinishedRecording arrives.
#include <glib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "evsvc.h"

namespace {

std::mutex mutex;                       // guards counts
std::map<std::string, long> counts;     // events seen by recording

void on_event(EvsvcEvent *event, gpointer) noexcept {
  const gchar *id = evsvc_get_event_value(event, "RecordingId");
  const gchar *name = evsvc_get_event_value(event, "EventName");
  if (id) {
    long n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      n = ++counts[id];
    }
    if (name && g_strcmp0(name, "FinishedRecording") == 0) {
      printf("%s %ld\n", id, n);
      fflush(stdout);
    }
  }
  evsvc_free_event(event);
}

}  // namespace

int main() {
  EvsvcConsumer *consumer = evsvc_consumer_new("bench-bare-consumer");
  EvsvcExpression *e = evsvc_expression_new();
  evsvc_expression_add_key_value(e, "Category", "Recording");
  evsvc_consumer_subscribe(consumer, e, on_event, nullptr);
  evsvc_expression_free(e);
  printf("ready\n");
  fflush(stdout);
  // Until stdin closes.
  char line[16];
  while (fgets(line, sizeof line, stdin)) {
  }
  evsvc_consumer_free(consumer);
  return 0;
}
