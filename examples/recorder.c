/* recorder: a minimal recording application on librecindexer.
 *
 *   recorder STORAGE_ID [BLOCKS] [GROUP]
 *
 * Waits until the storage is writable, makes a recording (in GROUP when
 * given) with video and audio properties, writes BLOCKS one-minute blocks
 * (default 10) whose times lie in the past hour, each a small media file
 * under the name the library gives, and closes the recording. A stop
 * request (recindexer stop RECORDING) ends it early. Prints the recording
 * identifier. Build: cc -std=c11 recorder.c $(pkg-config --cflags --libs recindexer)
 */
/* Written to GLib 2.60's API, in which GTimeVal, the library's time value,
 * is not yet deprecated. */
#ifndef GLIB_VERSION_MIN_REQUIRED
#define GLIB_VERSION_MIN_REQUIRED GLIB_VERSION_2_60
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recindexer.h"

static volatile gint stop_requested = 0;

static void on_stop(RecordingEntry *entry, const gchar *reason, gpointer data) {
  (void)entry;
  (void)data;
  printf("stop requested (%s)\n", reason);
  g_atomic_int_set(&stop_requested, 1);
}

/* Runs the default main context until the storage is writable or 10 s pass. */
static gboolean wait_writable(const char *storage_id) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!rec_indexer_is_writable(storage_id)) {
    if (g_get_monotonic_time() > deadline) return FALSE;
    g_main_context_iteration(NULL, FALSE);
    g_usleep(10000);
  }
  return TRUE;
}

static gboolean write_media(const char *path, unsigned index) {
  char data[4096];
  memset(data, (int)(index & 0xFF), sizeof data);
  memcpy(data, "\x1A\x45\xDF\xA3", 4); /* Matroska signature */
  return g_file_set_contents(path, data, sizeof data, NULL);
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: recorder STORAGE_ID [BLOCKS] [GROUP]\n");
    return 2;
  }
  const char *storage_id = argv[1];
  const unsigned blocks = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 10) : 10u;
  const char *group = argc > 3 ? argv[3] : NULL;

  GError *error = NULL;
  if (!rec_indexer_init("recorder", &error)) {
    fprintf(stderr, "recorder: the library did not start: %s\n", error ? error->message : "");
    g_clear_error(&error);
    return 1;
  }
  int status = 1;
  RecordingEntry *entry = NULL;
  gulong handler = 0;
  if (!wait_writable(storage_id)) {
    fprintf(stderr, "recorder: storage %s is not writable\n", storage_id);
    goto out;
  }

  /* Block times: one-minute blocks that end five minutes ago. */
  GTimeVal start;
  g_get_current_time(&start);
  start.tv_sec = (start.tv_sec / 60 - (glong)blocks - 5) * 60;
  start.tv_usec = 0;

  entry = group ? rec_indexer_new_recording_with_group(group, NULL, storage_id, &start)
                : rec_indexer_new_recording(NULL, storage_id, &start);
  if (entry == NULL) {
    fprintf(stderr, "recorder: no new recording on %s\n", storage_id);
    goto out;
  }
  gchar *recording_id = NULL;
  g_object_get(entry, "recording_id", &recording_id, NULL);
  printf("recording %s\n", recording_id);
  fflush(stdout);
  g_free(recording_id);

  rec_indexer_add_source(entry, "example-camera");
  rec_indexer_add_trigger_data(entry, "Example", "continuous", "Continuous");
  rec_indexer_add_video_stream_properties(entry, "H.264", 1280, 720, 25, 1);
  rec_indexer_add_audio_stream_properties(entry, "AAC", 32000, 16000);
  handler = rec_indexer_add_recording_entry_stop_recording_callback(entry, on_stop, NULL, NULL);

  GTimeVal t = start;
  unsigned written = 0;
  for (; written < blocks && !g_atomic_int_get(&stop_requested); ++written) {
    GTimeVal end = t;
    end.tv_sec += 60;
    gchar *block = rec_indexer_get_new_recording_block(entry, &t);
    gchar *name = block ? rec_indexer_get_recording_block_filename(entry, block) : NULL;
    gchar *media = name ? g_strdup_printf("%s.mkv", name) : NULL;
    const gboolean ok = media && write_media(media, written) &&
                        rec_indexer_set_recording_block_stop_time(entry, block, &end);
    g_free(media);
    g_free(name);
    g_free(block);
    if (!ok) {
      fprintf(stderr, "recorder: block %u failed\n", written);
      break;
    }
    t = end;
    g_main_context_iteration(NULL, FALSE);
  }
  rec_indexer_set_recording_stop_time(entry, &t);
  printf("%u blocks written\n", written);
  status = written == blocks || g_atomic_int_get(&stop_requested) ? 0 : 1;

out:
  if (entry != NULL) {
    if (handler != 0) rec_indexer_remove_recording_entry_stop_recording_callback(entry, handler);
    g_object_unref(entry);
  }
  /* Pending storage work finishes before the library stops. */
  while (rec_indexer_is_busy()) g_main_context_iteration(NULL, FALSE);
  rec_indexer_cleanup();
  return status;
}
