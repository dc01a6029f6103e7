/* player: looks a recording up through librecindexer and walks its blocks.
 *
 *   player RECORDING_ID
 *
 * Waits until the library knows a storage, looks the recording up (the
 * indexer service answers), walks its blocks from the middle of the
 * recording with a block iterator, printing each block's times and media
 * file, and asks the indexer for the estimated size of the whole recording.
 * Build: cc -std=c11 player.c $(pkg-config --cflags --libs recindexer)
 */
/* Written to GLib 2.60's API, in which GTimeVal, the library's time value,
 * is not yet deprecated. */
#ifndef GLIB_VERSION_MIN_REQUIRED
#define GLIB_VERSION_MIN_REQUIRED GLIB_VERSION_2_60
#endif

#include <stdio.h>

#include "recindexer.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: player RECORDING_ID\n");
    return 2;
  }
  GError *error = NULL;
  if (!rec_indexer_init("player", &error)) {
    fprintf(stderr, "player: the library did not start: %s\n", error ? error->message : "");
    g_clear_error(&error);
    return 1;
  }
  /* The storages become known from the storage service's events; the
   * lookup gives nothing for a storage that is not usable yet. */
  RecordingEntry *entry = NULL;
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while ((entry = rec_indexer_get_recording(argv[1], NULL)) == NULL && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(NULL, FALSE);
    g_usleep(50000);
  }
  int status = 1;
  if (entry == NULL) {
    fprintf(stderr, "player: recording %s not found\n", argv[1]);
    goto out;
  }

  GTimeVal start, stop, middle;
  rec_indexer_get_start_stop_times(entry, &start, &stop);
  middle = start;
  if (rec_indexer_valid_time(stop)) middle.tv_sec += (stop.tv_sec - start.tv_sec) / 2;

  RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &middle);
  unsigned count = 0;
  for (;;) {
    gchar *block = rec_indexer_recording_block_iter_block_id(entry, iter, NULL);
    if (block == NULL) break;
    GTimeVal bs, be;
    rec_indexer_get_recording_block_times(entry, block, &bs, &be);
    gchar *from = g_time_val_to_iso8601(&bs);
    gchar *to = rec_indexer_valid_time(be) ? g_time_val_to_iso8601(&be) : g_strdup("(open)");
    gchar *name = rec_indexer_get_recording_block_filename(entry, block);
    printf("block %s %s .. %s %s.mkv\n", block, from, to, name ? name : "?");
    g_free(name);
    g_free(to);
    g_free(from);
    g_free(block);
    ++count;
    if (rec_indexer_recording_block_iter_is_last(entry, iter)) break;
    rec_indexer_recording_block_iter_next(entry, iter);
  }
  rec_indexer_recording_block_iter_free(entry, iter);
  printf("%u blocks from the middle\n", count);

  gchar *storage_id = NULL;
  g_object_get(entry, "storage_id", &storage_id, NULL);
  gint64 size = -1;
  if (rec_indexer_get_recording_estimated_size_by_range(storage_id, argv[1], &start, &stop, &size))
    printf("estimated size %" G_GINT64_FORMAT " bytes\n", size);
  g_free(storage_id);
  g_object_unref(entry);
  status = count > 0 && size > 0 ? 0 : 1;

out:
  while (rec_indexer_is_busy()) g_main_context_iteration(NULL, FALSE);
  rec_indexer_cleanup();
  return status;
}
