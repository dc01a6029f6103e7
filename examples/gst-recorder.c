/* gst-recorder: records H.264 video into a recording of librecindexer, one
 * Matroska fragment per recording block.
 *
 *   gst-recorder --storage STORAGE_ID [--group GROUP] [--uri URI]
 *                [--num-buffers N | --duration SECONDS] [--width W --height H]
 *                [--framerate FPS] [--keyframe-seconds N] [--fragment-seconds N]
 *                [--speed-preset PRESET]
 *
 * Video comes from videotestsrc (live unless --num-buffers is given) or
 * from a URI. Each fragment that splitmuxsink starts is a new block, named
 * by the library; each fragment it closes sets the block's stop time. A
 * stop request (recindexer stop RECORDING), the storage leaving, Ctrl-C or
 * the end of the duration ends the pipeline with an end of stream, so the
 * last fragment is closed and indexed too. Prints the recording identifier,
 * one line per block and the number of blocks.
 *
 * Build: cc -std=c11 gst-recorder.c gst-recorder-pipeline.c \
 *          $(pkg-config --cflags --libs recindexer gstreamer-1.0)
 */
/* Written to GLib 2.60's API, in which GTimeVal, the library's time value,
 * is not yet deprecated. */
#ifndef GLIB_VERSION_MIN_REQUIRED
#define GLIB_VERSION_MIN_REQUIRED GLIB_VERSION_2_60
#endif

#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>

#include "gst-recorder-pipeline.h"

typedef struct {
  VideoRecorder *recorder;
  gboolean announced;  /* the recording identifier was printed */
} Printer;

static void print_block(const VideoBlockInfo *block, gpointer data) {
  Printer *p = data;
  if (!p->announced) {
    gchar *id = video_recorder_dup_recording_id(p->recorder);
    printf("recording %s\n", id ? id : "?");
    g_free(id);
    p->announced = TRUE;
  }
  GTimeVal at = block->start;
  gchar *start = g_time_val_to_iso8601(&at);
  const gdouble seconds = (block->stop.tv_sec - block->start.tv_sec) + (block->stop.tv_usec - block->start.tv_usec) / 1e6;
  printf("block %s %s %.2f s %" G_GUINT64_FORMAT " bytes %s\n", block->block_id, start, seconds, block->media_size,
         block->media);
  fflush(stdout);
  g_free(start);
}

static gboolean on_stop_timer(gpointer data) {
  video_recorder_stop(data);
  return G_SOURCE_CONTINUE;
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

static gboolean parse_options(int *argc, char ***argv, VideoRecorderOptions *o, gint *duration) {
  gchar *storage = NULL, *group = NULL, *uri = NULL, *preset = NULL;
  o->num_buffers = -1;
  const GOptionEntry entries[] = {
      {"storage", 's', 0, G_OPTION_ARG_STRING, &storage, "Storage to record on", "ID"},
      {"group", 'g', 0, G_OPTION_ARG_STRING, &group, "Recording group of the recording", "GROUP"},
      {"uri", 'u', 0, G_OPTION_ARG_STRING, &uri, "Video to record instead of a test pattern", "URI"},
      {"num-buffers", 'n', 0, G_OPTION_ARG_INT, &o->num_buffers, "Test pattern frames to record, as fast as they encode", "N"},
      {"duration", 'd', 0, G_OPTION_ARG_INT, duration, "Seconds to record", "SECONDS"},
      {"width", 0, 0, G_OPTION_ARG_INT, &o->width, "Frame width", "PIXELS"},
      {"height", 0, 0, G_OPTION_ARG_INT, &o->height, "Frame height", "PIXELS"},
      {"framerate", 0, 0, G_OPTION_ARG_INT, &o->framerate, "Frames per second (25)", "FPS"},
      {"keyframe-seconds", 'k', 0, G_OPTION_ARG_INT, &o->keyframe_seconds, "One key frame every N seconds (1)", "N"},
      {"fragment-seconds", 'f', 0, G_OPTION_ARG_INT, &o->fragment_seconds, "Seconds per block (10)", "N"},
      {"speed-preset", 0, 0, G_OPTION_ARG_STRING, &preset, "x264enc speed preset (medium)", "PRESET"},
      {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL}};
  GOptionContext *context = g_option_context_new("- record video into librecindexer blocks");
  g_option_context_add_main_entries(context, entries, NULL);
  g_option_context_add_group(context, gst_init_get_option_group());
  GError *error = NULL;
  const gboolean ok = g_option_context_parse(context, argc, argv, &error);
  if (!ok) fprintf(stderr, "gst-recorder: %s\n", error->message);
  else if (storage == NULL) fprintf(stderr, "gst-recorder: --storage is needed\n");
  g_clear_error(&error);
  g_option_context_free(context);
  o->storage_id = storage;
  o->group_id = group;
  o->uri = uri;
  o->speed_preset = preset;
  o->live = uri == NULL && o->num_buffers < 0;
  return ok && storage != NULL;
}

int main(int argc, char **argv) {
  VideoRecorderOptions options = {0};
  gint duration = 0;
  if (!parse_options(&argc, &argv, &options, &duration)) return 2;
  gst_init(NULL, NULL);

  GError *error = NULL;
  if (!rec_indexer_init("gst-recorder", &error)) {
    fprintf(stderr, "gst-recorder: the library did not start: %s\n", error ? error->message : "");
    g_clear_error(&error);
    return 1;
  }
  int status = 1;
  Printer printer = {NULL, FALSE};
  options.on_block = print_block;
  options.on_block_data = &printer;
  VideoRecorder *recorder = NULL;
  if (!wait_writable(options.storage_id)) {
    fprintf(stderr, "gst-recorder: storage %s is not writable\n", options.storage_id);
    goto out;
  }
  recorder = video_recorder_new(&options, &error);
  if (recorder == NULL) {
    fprintf(stderr, "gst-recorder: no pipeline: %s\n", error ? error->message : "");
    goto out;
  }
  printer.recorder = recorder;
  const guint sources[] = {duration > 0 ? g_timeout_add_seconds((guint)duration, on_stop_timer, recorder) : 0,
                           g_unix_signal_add(SIGINT, on_stop_timer, recorder),
                           g_unix_signal_add(SIGTERM, on_stop_timer, recorder)};

  const gboolean ok = video_recorder_run(recorder, &error);
  for (size_t i = 0; i < G_N_ELEMENTS(sources); i++)
    if (sources[i] != 0) g_source_remove(sources[i]);
  if (video_recorder_stop_reason(recorder)) printf("stop requested (%s)\n", video_recorder_stop_reason(recorder));
  printf("%u blocks written\n", video_recorder_blocks(recorder));
  if (!ok) fprintf(stderr, "gst-recorder: %s\n", error ? error->message : "");
  status = ok ? 0 : 1;

out:
  g_clear_error(&error);
  video_recorder_free(recorder);
  /* Pending storage work finishes before the library stops. */
  while (rec_indexer_is_busy()) g_main_context_iteration(NULL, FALSE);
  rec_indexer_cleanup();
  g_free((gchar *)options.storage_id);
  g_free((gchar *)options.group_id);
  g_free((gchar *)options.uri);
  g_free((gchar *)options.speed_preset);
  return status;
}
