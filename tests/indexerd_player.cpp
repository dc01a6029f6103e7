// A player process for the indexer service's tests: through the library's
// exported API only, it looks a recording group up, walks its blocks from a
// time, converts a range both ways and asks for a size, printing one line
// per answer. Arguments: group, storage, recording, and four times in
// seconds since the epoch: the walk's start, the range's ends, and the end
// of the size range (from the range's start), in microseconds since the
// epoch.
#include <glib.h>

#include <cstdio>

#include "recindexer-navigation.h"
#include "recindexer.h"

namespace {

// A time given in microseconds since the epoch.
GTimeVal at(const char *micros) {
  const gint64 us = g_ascii_strtoll(micros, nullptr, 10);
  GTimeVal t;
  t.tv_sec = static_cast<glong>(us / G_USEC_PER_SEC);
  t.tv_usec = static_cast<glong>(us % G_USEC_PER_SEC);
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 8) return 2;
  const char *group = argv[1], *storage = argv[2], *recording = argv[3];
  const GTimeVal walk = at(argv[4]), from = at(argv[5]), to = at(argv[6]), size_to = at(argv[7]);
  GError *error = nullptr;
  if (!rec_indexer_init("indexerd-test-player", &error)) return 1;
  // The test reports the storage until this process has it; the main
  // context runs meanwhile, as a client's does.
  struct Wait {
    const char *storage;
    gint64 deadline;
    GMainLoop *loop;
  } wait{storage, g_get_monotonic_time() + 30 * G_USEC_PER_SEC, g_main_loop_new(nullptr, FALSE)};
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto *w = static_cast<Wait *>(data);
        if (!rec_indexer_database_ready(w->storage) && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
      },
      &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  printf("ready %d\n", rec_indexer_database_ready(storage) ? 1 : 0);
  fflush(stdout);

  RecordingEntry *entry = rec_indexer_get_recording_group(group, nullptr);
  if (entry) {
    RecordingEntryBlockIter *it = recording_entry_block_iter_new_absolute(entry, &walk);
    gint32 in_block = 0;
    gchar *id = recording_entry_block_iter_get_block_id(entry, it, &in_block);
    printf("first %s %d\n", id ? id : "-", in_block);
    g_free(id);
    while (!recording_entry_block_iter_is_last(entry, it)) {
      recording_entry_block_iter_next(entry, it);
      id = recording_entry_block_iter_get_block_id(entry, it, nullptr);
      printf("next %s\n", id ? id : "-");
      g_free(id);
    }
    recording_entry_block_iter_free(entry, it);
    GTimeVal rf, rt, uf, ut;
    if (recording_entry_convert_range_from_utc(entry, from, to, &rf, &rt, &error)) {
      printf("relative %ld %ld\n", static_cast<long>(rf.tv_sec), static_cast<long>(rt.tv_sec));
      if (recording_entry_convert_range_to_utc(entry, rf, rt, &uf, &ut, &error)) {
        gchar *a = g_time_val_to_iso8601(&uf), *b = g_time_val_to_iso8601(&ut);
        printf("utc %s %s\n", a, b);
        g_free(a);
        g_free(b);
      }
    }
    g_clear_error(&error);
    g_object_unref(entry);
  } else {
    printf("no group\n");
  }
  gint64 size = -1;
  if (rec_indexer_get_recording_estimated_size_by_range(storage, recording, &from, &size_to, &size))
    printf("size %lld\n", static_cast<long long>(size));
  printf("done\n");
  fflush(stdout);
  rec_indexer_cleanup();
  return 0;
}
