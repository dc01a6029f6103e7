/* The GStreamer recorder's pipeline; see gst-recorder-pipeline.h.
 *
 * Threads: splitmuxsink asks for each fragment's file name on its streaming
 * thread (the block is made there); the pipeline's bus is watched on the
 * thread that runs the recorder (blocks are closed there, in the order the
 * fragments were closed); the library calls its stop callback from its job
 * queue, which only posts a message on the bus.
 *
 * Locks: the recorder's mutex is held across the library calls that make a
 * recording and its blocks (so that fragments get their blocks in order);
 * the stop callback, the one way the library calls back, takes no lock of
 * the recorder's. The order is the recorder's mutex, then the library's.
 */
/* Written to GLib 2.60's API, in which GTimeVal, the library's time value,
 * is not yet deprecated. */
#ifndef GLIB_VERSION_MIN_REQUIRED
#define GLIB_VERSION_MIN_REQUIRED GLIB_VERSION_2_60
#endif

#include "gst-recorder-pipeline.h"

#include <glib/gstdio.h>
#include <string.h>

/* The application message through which a stop request reaches the bus. */
#define STOP_MESSAGE "video-recorder-stop"

struct _VideoRecorder {
  VideoRecorderOptions options;  /* immutable after new; texts below */
  gchar *uri, *storage_id, *group_id, *plain_dir;
  GstElement *pipeline;          /* immutable after new */
  GstElement *sink;              /* the splitmuxsink; immutable after new */
  gint stopping;                 /* atomic: an end of stream was sent */

  GMutex mutex;                  /* guards the fields below */
  gboolean anchored;             /* anchor_us is known */
  gint64 anchor_us;              /* UTC (µs) at running time 0 */
  RecordingEntry *entry;         /* from the first fragment on */
  gulong stop_handler;           /* of entry's stop requests; 0: none */
  gchar *recording_id;
  GHashTable *open_blocks;       /* fragment file -> block identifier */
  GError *failure;               /* the first failure of the streaming thread */
  GTimeVal last_stop;            /* stop time of the last closed block */
  guint blocks;                  /* closed blocks */
  gchar *stop_reason;            /* of the library's stop request */
};

static GTimeVal utc_of(gint64 anchor_us, GstClockTime running_time) {
  const gint64 us = anchor_us + (gint64)(running_time / GST_USECOND);
  GTimeVal t = {(glong)(us / G_USEC_PER_SEC), (glong)(us % G_USEC_PER_SEC)};
  return t;
}

static void set_failure_locked(VideoRecorder *self, const gchar *message) {
  if (self->failure == NULL) self->failure = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, message);
}

/* Pipeline description. */

static gchar *describe_source(const VideoRecorderOptions *o) {
  GString *d = g_string_new(NULL);
  if (o->uri != NULL)
    g_string_append(d, "uridecodebin name=src caps=video/x-raw ! videoconvert ! videoscale ! videorate");
  else
    g_string_append_printf(d, "videotestsrc name=src is-live=%s num-buffers=%d", o->live ? "true" : "false",
                           o->num_buffers);
  g_string_append(d, " ! video/x-raw");
  if (o->width > 0 && o->height > 0) g_string_append_printf(d, ",width=%d,height=%d", o->width, o->height);
  g_string_append_printf(d, ",framerate=%d/1", o->framerate);
  return g_string_free(d, FALSE);
}

static gchar *describe_pipeline(const VideoRecorderOptions *o) {
  g_autofree gchar *source = describe_source(o);
  /* Key frames every keyframe_seconds and nowhere else (no scene cuts);
   * splitmuxsink cuts at the first key frame after fragment_seconds. */
  return g_strdup_printf("%s ! x264enc name=encoder tune=zerolatency key-int-max=%d option-string=scenecut=0"
                         " ! h264parse"
                         " ! splitmuxsink name=sink muxer=matroskamux max-size-time=%" G_GUINT64_FORMAT,
                         source, o->framerate * o->keyframe_seconds,
                         (guint64)o->fragment_seconds * GST_SECOND);
}

/* The library's side of a fragment, on the streaming thread. */

static void on_stop_request(RecordingEntry *entry, const gchar *reason, gpointer data) {
  (void)entry;
  GstElement *pipeline = data;
  GstStructure *s = gst_structure_new(STOP_MESSAGE, "reason", G_TYPE_STRING, reason, NULL);
  gst_element_post_message(pipeline, gst_message_new_application(GST_OBJECT(pipeline), s));
}

/* The running time of the sample's buffer. */
static GstClockTime sample_running_time(GstSample *sample) {
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  const GstSegment *segment = gst_sample_get_segment(sample);
  if (buffer == NULL || segment == NULL) return 0;
  GstClockTime ts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
  const GstClockTime rt = gst_segment_to_running_time(segment, GST_FORMAT_TIME, ts);
  return GST_CLOCK_TIME_IS_VALID(rt) ? rt : 0;
}

/* UTC at running time 0: now, less the running time the pipeline's clock
 * has reached. Fixed once, so that the block times follow the media. */
static void anchor_locked(VideoRecorder *self) {
  if (self->anchored) return;
  gint64 running_us = 0;
  GstClock *clock = gst_element_get_clock(self->pipeline);
  if (clock != NULL) {
    const GstClockTime now = gst_clock_get_time(clock), base = gst_element_get_base_time(self->pipeline);
    if (now > base) running_us = (gint64)((now - base) / GST_USECOND);
    gst_object_unref(clock);
  }
  self->anchor_us = g_get_real_time() - running_us;
  self->anchored = TRUE;
}

/* The stream properties from the negotiated caps of the encoded video. */
static void add_stream_properties(RecordingEntry *entry, GstSample *sample) {
  GstCaps *caps = gst_sample_get_caps(sample);
  const GstStructure *s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : NULL;
  gint width = 0, height = 0, num = 0, den = 1;
  if (s != NULL) {
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    if (!gst_structure_get_fraction(s, "framerate", &num, &den)) num = 0, den = 1;
  }
  rec_indexer_add_video_stream_properties(entry, "H.264", width, height, num, den);
}

static gboolean start_recording_locked(VideoRecorder *self, const GTimeVal *start, GstSample *sample) {
  const VideoRecorderOptions *o = &self->options;
  self->entry = o->group_id ? rec_indexer_new_recording_with_group(o->group_id, NULL, o->storage_id, start)
                            : rec_indexer_new_recording(NULL, o->storage_id, start);
  if (self->entry == NULL) {
    set_failure_locked(self, "no new recording on the storage");
    return FALSE;
  }
  g_object_get(self->entry, "recording_id", &self->recording_id, NULL);
  rec_indexer_add_source(self->entry, "gst-recorder");
  rec_indexer_add_trigger_data(self->entry, "Continuous", "continuous", "Continuous");
  add_stream_properties(self->entry, sample);
  self->stop_handler = rec_indexer_add_recording_entry_stop_recording_callback(
      self->entry, on_stop_request, gst_object_ref(self->pipeline), (GDestroyNotify)gst_object_unref);
  return TRUE;
}

/* A new block starting at the fragment's first buffer; its media file name. */
static gchar *open_block_locked(VideoRecorder *self, GstSample *sample) {
  anchor_locked(self);
  const GTimeVal start = utc_of(self->anchor_us, sample_running_time(sample));
  if (self->entry == NULL && !start_recording_locked(self, &start, sample)) return NULL;
  gchar *block = rec_indexer_get_new_recording_block(self->entry, &start);
  g_autofree gchar *name = block ? rec_indexer_get_recording_block_filename(self->entry, block) : NULL;
  if (name == NULL) {
    g_free(block);
    set_failure_locked(self, "no new block in the recording");
    return NULL;
  }
  gchar *media = g_strdup_printf("%s.mkv", name);
  g_hash_table_insert(self->open_blocks, g_strdup(media), block);
  return media;
}

static gchar *on_format_location(GstElement *sink, guint fragment, GstSample *sample, gpointer data) {
  VideoRecorder *self = data;
  gchar *media = NULL;
  if (self->storage_id == NULL) {
    g_mutex_lock(&self->mutex);
    anchor_locked(self);
    g_mutex_unlock(&self->mutex);
    return g_strdup_printf("%s/fragment%05u.mkv", self->plain_dir, fragment);
  }
  g_mutex_lock(&self->mutex);
  media = open_block_locked(self, sample);
  const gchar *why = self->failure ? self->failure->message : NULL;
  GError *error = why ? g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, why) : NULL;
  g_mutex_unlock(&self->mutex);
  if (media == NULL && error != NULL)
    gst_element_post_message(sink, gst_message_new_error(GST_OBJECT(sink), error, "recording block"));
  g_clear_error(&error);
  return media;
}

/* Bus messages, on the thread that runs the recorder. */

static guint64 file_size(const gchar *path) {
  GStatBuf st;
  return g_stat(path, &st) == 0 ? (guint64)st.st_size : 0;
}

/* Closes the fragment's block at the fragment's end. */
static void close_block(VideoRecorder *self, const GstStructure *s) {
  const gchar *location = gst_structure_get_string(s, "location");
  guint64 running_time = 0;
  if (location == NULL || !gst_structure_get_uint64(s, "running-time", &running_time)) return;
  gchar *key = NULL, *block = NULL;
  g_mutex_lock(&self->mutex);
  const GTimeVal stop = utc_of(self->anchor_us, running_time);
  g_hash_table_steal_extended(self->open_blocks, location, (gpointer *)&key, (gpointer *)&block);
  RecordingEntry *entry = self->entry ? g_object_ref(self->entry) : NULL;
  g_mutex_unlock(&self->mutex);

  VideoBlockInfo info = {block, location, {0, 0}, stop, 0};
  gboolean closed = TRUE;
  if (entry != NULL && block != NULL) {
    GTimeVal ignored;
    rec_indexer_get_recording_block_times(entry, block, &info.start, &ignored);
    closed = rec_indexer_set_recording_block_stop_time(entry, block, &stop);
  }
  info.media_size = file_size(location);
  g_mutex_lock(&self->mutex);
  if (closed) {
    self->blocks++;
    self->last_stop = stop;
  } else {
    set_failure_locked(self, "a block could not be closed");
  }
  g_mutex_unlock(&self->mutex);
  if (closed && self->options.on_block) self->options.on_block(&info, self->options.on_block_data);
  g_free(key);
  g_free(block);
  if (entry) g_object_unref(entry);
}

typedef struct {
  VideoRecorder *recorder;
  GMainLoop *loop;
  GError *error;
} RunState;

static gboolean on_bus_message(GstBus *bus, GstMessage *message, gpointer data) {
  (void)bus;
  RunState *run = data;
  VideoRecorder *self = run->recorder;
  const GstStructure *s = gst_message_get_structure(message);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT:
      if (s && gst_structure_has_name(s, "splitmuxsink-fragment-closed")) close_block(self, s);
      break;
    case GST_MESSAGE_APPLICATION:
      if (s && gst_structure_has_name(s, STOP_MESSAGE)) {
        g_mutex_lock(&self->mutex);
        if (self->stop_reason == NULL) self->stop_reason = g_strdup(gst_structure_get_string(s, "reason"));
        g_mutex_unlock(&self->mutex);
        video_recorder_stop(self);
      }
      break;
    case GST_MESSAGE_ERROR:
      if (run->error == NULL) gst_message_parse_error(message, &run->error, NULL);
      g_main_loop_quit(run->loop);
      break;
    case GST_MESSAGE_EOS:
      g_main_loop_quit(run->loop);
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

/* Public functions. */

static void normalise(VideoRecorderOptions *o) {
  if (o->framerate <= 0) o->framerate = 25;
  if (o->keyframe_seconds <= 0) o->keyframe_seconds = 1;
  if (o->fragment_seconds <= 0) o->fragment_seconds = 10;
  if (o->uri == NULL && (o->width <= 0 || o->height <= 0)) o->width = 640, o->height = 360;
  if (o->num_buffers == 0) o->num_buffers = -1;
}

VideoRecorder *video_recorder_new(const VideoRecorderOptions *options, GError **error) {
  g_return_val_if_fail(options != NULL, NULL);
  if (options->storage_id == NULL && options->plain_dir == NULL) {
    g_set_error_literal(error, GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "neither a storage nor a directory");
    return NULL;
  }
  VideoRecorder *self = g_new0(VideoRecorder, 1);
  self->options = *options;
  normalise(&self->options);
  self->uri = g_strdup(options->uri);
  self->storage_id = g_strdup(options->storage_id);
  self->group_id = g_strdup(options->group_id);
  self->plain_dir = g_strdup(options->plain_dir);
  self->options.uri = self->uri;
  self->options.storage_id = self->storage_id;
  self->options.group_id = self->group_id;
  self->options.plain_dir = self->plain_dir;
  g_mutex_init(&self->mutex);
  self->open_blocks = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);

  g_autofree gchar *description = describe_pipeline(&self->options);
  self->pipeline = gst_parse_launch(description, error);
  if (self->pipeline == NULL) {
    video_recorder_free(self);
    return NULL;
  }
  gst_object_ref_sink(self->pipeline);
  self->sink = gst_bin_get_by_name(GST_BIN(self->pipeline), "sink");
  if (self->options.speed_preset != NULL) {
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(self->pipeline), "encoder");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", self->options.speed_preset);
    gst_object_unref(encoder);
  }
  if (self->uri != NULL) {
    GstElement *src = gst_bin_get_by_name(GST_BIN(self->pipeline), "src");
    g_object_set(src, "uri", self->uri, NULL);
    gst_object_unref(src);
  }
  g_signal_connect(self->sink, "format-location-full", G_CALLBACK(on_format_location), self);
  return self;
}

/* Plays the pipeline until its end of stream or an error, watching its bus
 * on the calling thread's thread-default main context; the error, or NULL. */
static GError *play_to_end(VideoRecorder *self) {
  GMainContext *context = g_main_context_ref_thread_default();
  RunState run = {self, g_main_loop_new(context, FALSE), NULL};
  GstBus *bus = gst_element_get_bus(self->pipeline);
  GSource *watch = gst_bus_create_watch(bus);
  g_source_set_callback(watch, (GSourceFunc)(void (*)(void))on_bus_message, &run, NULL);
  g_source_attach(watch, context);
  if (gst_element_set_state(self->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE && run.error == NULL)
    run.error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE, "the pipeline did not start");
  else
    g_main_loop_run(run.loop);
  gst_element_set_state(self->pipeline, GST_STATE_NULL);
  g_source_destroy(watch);
  g_source_unref(watch);
  gst_object_unref(bus);
  g_main_loop_unref(run.loop);
  g_main_context_unref(context);
  return run.error;
}

/* Closes the recording where its last block ended and lets it go; the
 * first failure of the streaming thread, or NULL. */
static GError *close_recording(VideoRecorder *self) {
  g_mutex_lock(&self->mutex);
  RecordingEntry *entry = self->entry;
  const gulong handler = self->stop_handler;
  const GTimeVal stop = self->last_stop;
  const guint blocks = self->blocks;
  self->entry = NULL;
  self->stop_handler = 0;
  GError *failure = self->failure ? g_error_copy(self->failure) : NULL;
  g_mutex_unlock(&self->mutex);
  if (entry != NULL) {
    if (blocks > 0) rec_indexer_set_recording_stop_time(entry, &stop);
    if (handler != 0) rec_indexer_remove_recording_entry_stop_recording_callback(entry, handler);
    g_object_unref(entry);
  }
  return failure;
}

gboolean video_recorder_run(VideoRecorder *self, GError **error) {
  g_return_val_if_fail(self != NULL, FALSE);
  GError *failure = play_to_end(self);
  GError *closing = close_recording(self);
  if (failure == NULL)
    failure = closing;
  else
    g_clear_error(&closing);
  if (failure != NULL) {
    g_propagate_error(error, failure);
    return FALSE;
  }
  return TRUE;
}

void video_recorder_stop(VideoRecorder *self) {
  g_return_if_fail(self != NULL);
  if (g_atomic_int_compare_and_exchange(&self->stopping, 0, 1))
    gst_element_send_event(self->pipeline, gst_event_new_eos());
}

gchar *video_recorder_dup_recording_id(VideoRecorder *self) {
  g_return_val_if_fail(self != NULL, NULL);
  g_mutex_lock(&self->mutex);
  gchar *id = g_strdup(self->recording_id);
  g_mutex_unlock(&self->mutex);
  return id;
}

guint video_recorder_blocks(VideoRecorder *self) {
  g_return_val_if_fail(self != NULL, 0);
  g_mutex_lock(&self->mutex);
  const guint n = self->blocks;
  g_mutex_unlock(&self->mutex);
  return n;
}

const gchar *video_recorder_stop_reason(VideoRecorder *self) {
  g_return_val_if_fail(self != NULL, NULL);
  g_mutex_lock(&self->mutex);
  const gchar *reason = self->stop_reason;
  g_mutex_unlock(&self->mutex);
  return reason;
}

void video_recorder_free(VideoRecorder *self) {
  if (self == NULL) return;
  if (self->pipeline) gst_element_set_state(self->pipeline, GST_STATE_NULL);
  if (self->sink) gst_object_unref(self->sink);
  if (self->pipeline) gst_object_unref(self->pipeline);
  if (self->entry) {
    if (self->stop_handler) rec_indexer_remove_recording_entry_stop_recording_callback(self->entry, self->stop_handler);
    g_object_unref(self->entry);
  }
  g_hash_table_unref(self->open_blocks);
  g_clear_error(&self->failure);
  g_free(self->recording_id);
  g_free(self->stop_reason);
  g_free(self->uri);
  g_free(self->storage_id);
  g_free(self->group_id);
  g_free(self->plain_dir);
  g_mutex_clear(&self->mutex);
  g_free(self);
}
