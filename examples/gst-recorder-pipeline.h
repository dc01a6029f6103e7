/* The pipeline of the GStreamer recorder example: video from videotestsrc
 * or a URI, H.264 from x264enc, Matroska fragments from splitmuxsink, and
 * every fragment one recording block of librecindexer. The example program
 * (gst-recorder.c) wraps it in a command line; tests and benchmarks drive
 * it in their own process. */
#ifndef GST_RECORDER_PIPELINE_H
#define GST_RECORDER_PIPELINE_H

#include <gst/gst.h>

#include "recindexer.h"

G_BEGIN_DECLS

/* One closed block, as the block callback sees it. */
typedef struct {
  const gchar *block_id;  /* NULL without the library */
  const gchar *media;     /* the fragment's file */
  GTimeVal start, stop;   /* UTC */
  guint64 media_size;     /* bytes of the fragment's file */
} VideoBlockInfo;

typedef void (*VideoBlockCallback)(const VideoBlockInfo *block, gpointer data);

typedef struct {
  const gchar *uri;          /* NULL: videotestsrc */
  gint num_buffers;          /* videotestsrc: frames to send, then EOS; -1: no end */
  gboolean live;             /* videotestsrc: frames at the clock's pace */
  gint width, height;        /* 0: the source's own (videotestsrc: 640x360) */
  gint framerate;            /* frames per second (0: 25) */
  gint keyframe_seconds;     /* one key frame every so many seconds (0: 1) */
  gint fragment_seconds;     /* fragment length, cut at the next key frame (0: 10) */
  const gchar *speed_preset; /* x264enc's speed-preset ("ultrafast" .. "placebo"); NULL: "medium" */
  const gchar *storage_id;   /* where the recording goes; NULL: without the library */
  const gchar *group_id;     /* NULL: a plain recording */
  const gchar *plain_dir;    /* without the library: the fragments' directory */
  VideoBlockCallback on_block; /* NULL: none; called on the thread that runs the pipeline */
  gpointer on_block_data;
} VideoRecorderOptions;

typedef struct _VideoRecorder VideoRecorder;

/* Builds the pipeline (the caller owns the recorder), or NULL with *error
 * set. Call after gst_init() and, with a storage, rec_indexer_init(). */
VideoRecorder *video_recorder_new(const VideoRecorderOptions *options, GError **error);

/* Plays the pipeline on the calling thread's thread-default main context
 * until its end of stream: the source's end, video_recorder_stop(), a stop
 * request from the library, or an error. Closes the recording at the end of
 * its last block. TRUE at a clean end; FALSE with *error set. */
gboolean video_recorder_run(VideoRecorder *self, GError **error);

/* Ends the recording from any thread: the pipeline gets an end of stream,
 * so that the last fragment is closed and indexed too. */
void video_recorder_stop(VideoRecorder *self);

/* New text: the recording's identifier once its first block started, else
 * NULL. The caller frees it. */
gchar *video_recorder_dup_recording_id(VideoRecorder *self);

/* Blocks closed so far. */
guint video_recorder_blocks(VideoRecorder *self);

/* The reason of the library's stop request ("normal", "immediate", "error"),
 * or NULL when none came. The recorder's own text. */
const gchar *video_recorder_stop_reason(VideoRecorder *self);

void video_recorder_free(VideoRecorder *self);

G_END_DECLS

#endif /* GST_RECORDER_PIPELINE_H */
