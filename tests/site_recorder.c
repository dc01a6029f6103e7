/* A camera's recorder for the site tests: records steadily through the
 * library, so that the index changes all through a test's faults.
 *
 *   site_recorder STORAGE_ID RECORDINGS BLOCKS PERIOD_MS
 *
 * Waits until the storage is writable, then makes RECORDINGS recordings
 * one after the other, each of BLOCKS two-second blocks (a small media file
 * each), one block every PERIOD_MS of wall time, the block times ending in
 * the past. Exits 0 when every block was written.
 */
#ifndef GLIB_VERSION_MIN_REQUIRED
#define GLIB_VERSION_MIN_REQUIRED GLIB_VERSION_2_60
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recindexer.h"

static gboolean on_timeout(gpointer data) {
  *(gboolean *)data = TRUE;
  return G_SOURCE_REMOVE;
}

/* Runs the default main context for ms milliseconds: the recorder's pace. */
static void pace(unsigned ms) {
  gboolean done = FALSE;
  const guint id = g_timeout_add(ms, on_timeout, &done);
  while (!done) g_main_context_iteration(NULL, TRUE);
  (void)id;
}

static gboolean wait_writable(const char *storage_id) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!rec_indexer_is_writable(storage_id)) {
    if (g_get_monotonic_time() > deadline) return FALSE;
    pace(10);
  }
  return TRUE;
}

static gboolean write_media(const char *path, unsigned index) {
  char data[4096];
  memset(data, (int)(index & 0xFF), sizeof data);
  memcpy(data, "\x1A\x45\xDF\xA3", 4); /* Matroska signature */
  return g_file_set_contents(path, data, sizeof data, NULL);
}

/* One recording of blocks blocks from *t on; false when a block failed. */
static gboolean record(const char *storage_id, unsigned blocks, unsigned period_ms, GTimeVal *t) {
  RecordingEntry *entry = rec_indexer_new_recording(NULL, storage_id, t);
  if (entry == NULL) {
    fprintf(stderr, "site_recorder: no new recording on %s\n", storage_id);
    return FALSE;
  }
  rec_indexer_add_source(entry, "site-camera");
  rec_indexer_add_trigger_data(entry, "Site", "continuous", "Continuous");
  rec_indexer_add_video_stream_properties(entry, "H.264", 640, 360, 25, 1);
  gboolean ok = TRUE;
  for (unsigned i = 0; i < blocks && ok; ++i) {
    GTimeVal end = *t;
    end.tv_sec += 2;
    gchar *block = rec_indexer_get_new_recording_block(entry, t);
    gchar *name = block ? rec_indexer_get_recording_block_filename(entry, block) : NULL;
    gchar *media = name ? g_strdup_printf("%s.mkv", name) : NULL;
    ok = media && write_media(media, i) && rec_indexer_set_recording_block_stop_time(entry, block, &end);
    if (!ok) fprintf(stderr, "site_recorder: block %u failed\n", i);
    g_free(media);
    g_free(name);
    g_free(block);
    *t = end;
    pace(period_ms);
  }
  rec_indexer_set_recording_stop_time(entry, t);
  g_object_unref(entry);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: site_recorder STORAGE_ID RECORDINGS BLOCKS PERIOD_MS\n");
    return 2;
  }
  const char *storage_id = argv[1];
  const unsigned recordings = (unsigned)strtoul(argv[2], NULL, 10);
  const unsigned blocks = (unsigned)strtoul(argv[3], NULL, 10);
  const unsigned period_ms = (unsigned)strtoul(argv[4], NULL, 10);
  GError *error = NULL;
  if (!rec_indexer_init("site-recorder", &error)) {
    fprintf(stderr, "site_recorder: the library did not start: %s\n", error ? error->message : "");
    g_clear_error(&error);
    return 1;
  }
  int status = 1;
  if (wait_writable(storage_id)) {
    /* Block times: two-second blocks that end a minute ago. */
    GTimeVal t;
    g_get_current_time(&t);
    t.tv_sec -= 60 + 2 * (glong)(recordings * blocks);
    t.tv_usec = 0;
    status = 0;
    for (unsigned r = 0; r < recordings && status == 0; ++r)
      if (!record(storage_id, blocks, period_ms, &t)) status = 1;
  } else {
    fprintf(stderr, "site_recorder: storage %s is not writable\n", storage_id);
  }
  /* Pending storage work finishes before the library stops. */
  while (rec_indexer_is_busy()) g_main_context_iteration(NULL, FALSE);
  rec_indexer_cleanup();
  return status;
}
