// Clip export's engine: the blocks of a time range from the library's block
// iterator, and their media copied packet by packet (no re-encoding) into
// one Matroska file, from the key frame at or before the range's start to
// its end, the seams between blocks closed.
//
// Each block is read by a pipeline of its own (filesrc ! matroskademux !
// appsink) whose streaming thread hands the packets, retimed, to one writer
// pipeline (appsrc ! matroskamux ! filesink). The file is written under a
// temporary name beside the output and renamed at the end; any failure
// removes it.
#include "clip.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {
namespace {

// Set by cancel_clip(), from any thread or a signal handler (lock-free).
std::atomic<bool> cancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "cancel_clip() must be async-signal-safe");

// Blocks whose times are closer than this are taken as continuous: the
// seam between two fragments of one recorder is less than a frame.
constexpr gint64 kSeamUs = 100000;

constexpr gint64 kNsPerUs = 1000;

// The range's packets on their way to the writer. Between blocks only the
// main thread touches it; while a block plays only that block's streaming
// thread does, apart from the atomics.
struct Cursor {
  gint64 from_ns = 0, to_ns = 0;   // the range, UTC nanoseconds
  GstElement *appsrc = nullptr;    // the writer's source
  GstCaps *caps = nullptr;         // the caps last given to it (owned)
  // The block being read.
  gint64 block_start_ns = 0;       // its start, UTC
  gint64 clip_ns = G_MININT64;     // packets before this (UTC) are another block's
  GstClockTime first_pts = GST_CLOCK_TIME_NONE;  // of its first packet
  GstClockTime base_pts = GST_CLOCK_TIME_NONE;   // its first packet written
  gint64 out_base_ns = 0;          // where that packet goes in the output
  bool need_key = true;            // until a key frame starts the block's output
  // The output so far.
  bool started = false;
  gint64 origin_ns = 0;            // UTC of the first packet written
  gint64 out_end_ns = 0;           // end of the last packet written, output time
  gint64 last_pts_ns = 0;          // output time of the last packet written
  gint64 last_step_ns = 0;         // the last distance between two packets
  guint64 frames = 0;
  std::vector<GstSample *> pending;  // the group of pictures before the start (owned)
  bool reached_end = false;        // a packet at or after the range's end was seen
  GstFlowReturn flow = GST_FLOW_OK;  // the writer's last answer
  std::atomic<gint64> position_ns{0};  // UTC of the last packet read, for the progress bar

  Cursor() = default;
  Cursor(const Cursor &) = delete;
  Cursor &operator=(const Cursor &) = delete;
  ~Cursor() {
    drop_pending();
    if (caps) gst_caps_unref(caps);
  }
  void drop_pending() {
    for (GstSample *s : pending) gst_sample_unref(s);
    pending.clear();
  }
};

gint64 us_of(const GTimeVal &t) { return to_us(t); }



// ---- Planning ----

// The blocks of the iterator from t on until one starts at or after to_us.
void collect_from(RecordingEntry *entry, const GTimeVal &t, gint64 to_us, std::vector<IndexedBlock> *out) {
  RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &t);
  if (iter == nullptr) return;
  std::vector<IndexedBlock> found;
  for (int guard = 0; guard < 10000000; ++guard) {
    g_autofree gchar *id = rec_indexer_recording_block_iter_block_id(entry, iter, nullptr);
    if (id == nullptr) break;
    IndexedBlock b;
    b.id = id;
    g_autofree gchar *rec = nullptr;
    g_object_get(entry, "recording_id", &rec, nullptr);
    b.recording = rec ? rec : "";
    rec_indexer_get_recording_block_times(entry, id, &b.start, &b.stop);
    g_autofree gchar *fn = rec_indexer_get_recording_block_filename(entry, id);
    b.filename = fn ? fn : "";
    if (valid(b.start) && us_of(b.start) >= to_us) break;
    out->push_back(b);
    if (rec_indexer_recording_block_iter_is_last(entry, iter)) break;
    rec_indexer_recording_block_iter_next(entry, iter);
  }
  rec_indexer_recording_block_iter_free(entry, iter);
}

// Drops the blocks that end before the range and sorts the rest by start.
void keep_overlapping(std::vector<IndexedBlock> *blocks, gint64 from_us) {
  blocks->erase(std::remove_if(blocks->begin(), blocks->end(),
                               [&](const IndexedBlock &b) {
                                 return !valid(b.start) || (valid(b.stop) && us_of(b.stop) <= from_us);
                               }),
                blocks->end());
  std::stable_sort(blocks->begin(), blocks->end(),
                   [](const IndexedBlock &a, const IndexedBlock &b) { return us_of(a.start) < us_of(b.start); });
}

// The blocks of from..to. The iterator opens on the block that serves from;
// a plain recording whose from lies in a gap has none there, and is then
// walked from its start.
}  // namespace

ClipPlan plan_clip(RecordingEntry *entry, const GTimeVal &from, const GTimeVal &to) {
  ClipPlan plan;
  const gint64 from_us = us_of(from), to_us = us_of(to);
  collect_from(entry, from, to_us, &plan.blocks);
  keep_overlapping(&plan.blocks, from_us);
  GTimeVal start;
  if (plan.blocks.empty() && rec_indexer_get_start_stop_times(entry, &start, nullptr) && us_of(start) < to_us) {
    collect_from(entry, start, to_us, &plan.blocks);
    keep_overlapping(&plan.blocks, from_us);
  }
  gint64 covered = from_us;
  for (const IndexedBlock &b : plan.blocks) {
    if (us_of(b.start) > covered + kSeamUs) plan.gaps.push_back({covered, us_of(b.start)});
    covered = std::max(covered, valid(b.stop) ? us_of(b.stop) : to_us);
  }
  if (covered + kSeamUs < to_us) plan.gaps.push_back({covered, to_us});
  return plan;
}

namespace {

// ---- Writing ----

struct Writer {
  GstElement *pipeline = nullptr;
  GstElement *appsrc = nullptr;
  std::string temporary;
  Writer() = default;
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  ~Writer() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (appsrc) gst_object_unref(appsrc);
  }
};

GstElement *make(const char *factory, std::string *error) {
  GstElement *e = gst_element_factory_make(factory, nullptr);
  if (e == nullptr) *error = std::string("the GStreamer element ") + factory + " is not installed";
  return e;
}

// A temporary file beside out, so that the rename at the end stays on one
// file system; false with *error.
bool make_temporary(const std::string &out, std::string *path, std::string *error) {
  g_autofree gchar *dir = g_path_get_dirname(out.c_str());
  g_autofree gchar *base = g_path_get_basename(out.c_str());
  g_autofree gchar *tmpl = g_strdup_printf("%s/.%s.XXXXXX", dir, base);
  const int fd = g_mkstemp_full(tmpl, O_RDWR, 0644);
  if (fd < 0) {
    *error = std::string("cannot write in ") + printable(dir) + ": " + g_strerror(errno);
    return false;
  }
  close(fd);
  *path = tmpl;
  return true;
}

bool open_writer(Writer *w, const std::string &out, std::string *error) {
  if (!make_temporary(out, &w->temporary, error)) return false;
  w->pipeline = gst_pipeline_new("export-writer");
  GstElement *src = make("appsrc", error), *mux = make("matroskamux", error), *sink = make("filesink", error);
  if (src == nullptr || mux == nullptr || sink == nullptr) {
    for (GstElement *e : {src, mux, sink})
      if (e) gst_object_unref(e);
    return false;
  }
  // Packets wait in a bounded queue: a reader faster than the disk waits.
  g_object_set(src, "format", GST_FORMAT_TIME, "block", TRUE, "max-bytes", static_cast<guint64>(8u << 20), nullptr);
  g_object_set(sink, "location", w->temporary.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(w->pipeline), src, mux, sink, nullptr);
  if (!gst_element_link_many(src, mux, sink, nullptr)) {
    *error = "cannot link the writer's elements";
    return false;
  }
  w->appsrc = GST_ELEMENT(gst_object_ref(src));
  if (gst_element_set_state(w->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "the writer did not start";
    return false;
  }
  return true;
}

// The text of an error message on bus, if one is there; empty otherwise.
std::string pop_error(GstBus *bus) {
  g_autoptr(GstMessage) m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (m == nullptr) return "";
  g_autoptr(GError) e = nullptr;
  gst_message_parse_error(m, &e, nullptr);
  return e ? e->message : "an error";
}

// ---- Retiming ----

// Hands one packet to the writer at its place in the output.
GstFlowReturn write_packet(Cursor *c, GstSample *sample) {
  GstBuffer *in = gst_sample_get_buffer(sample);
  GstCaps *caps = gst_sample_get_caps(sample);
  if (caps && (c->caps == nullptr || !gst_caps_is_equal(caps, c->caps))) {
    gst_caps_replace(&c->caps, caps);
    gst_app_src_set_caps(GST_APP_SRC(c->appsrc), caps);
  }
  const GstClockTime pts = GST_BUFFER_PTS(in);
  if (!GST_CLOCK_TIME_IS_VALID(c->base_pts)) {
    c->base_pts = pts;
    c->out_base_ns = c->started ? c->out_end_ns : 0;
  }
  if (!c->started) {
    c->started = true;
    c->origin_ns = c->block_start_ns + static_cast<gint64>(pts - c->first_pts);
  }
  GstBuffer *out = gst_buffer_copy(in);
  const gint64 out_pts = c->out_base_ns + static_cast<gint64>(pts) - static_cast<gint64>(c->base_pts);
  GST_BUFFER_PTS(out) = static_cast<GstClockTime>(std::max<gint64>(out_pts, 0));
  const GstClockTime dts = GST_BUFFER_DTS(in);
  const gint64 out_dts =
      GST_CLOCK_TIME_IS_VALID(dts) ? out_pts - (static_cast<gint64>(pts) - static_cast<gint64>(dts)) : -1;
  GST_BUFFER_DTS(out) = out_dts >= 0 ? static_cast<GstClockTime>(out_dts) : GST_CLOCK_TIME_NONE;
  // A packet without a duration lasts as long as the step before it.
  const GstClockTime dur = GST_BUFFER_DURATION(in);
  if (c->frames > 0 && out_pts > c->last_pts_ns) c->last_step_ns = out_pts - c->last_pts_ns;
  const gint64 step = GST_CLOCK_TIME_IS_VALID(dur) ? static_cast<gint64>(dur) : c->last_step_ns;
  c->last_pts_ns = out_pts;
  c->out_end_ns = std::max(c->out_end_ns, out_pts + step);
  c->frames++;
  return gst_app_src_push_buffer(GST_APP_SRC(c->appsrc), out);
}

// Writes the held group of pictures, from its key frame on.
GstFlowReturn flush_pending(Cursor *c) {
  GstFlowReturn r = GST_FLOW_OK;
  for (GstSample *s : c->pending)
    if (r == GST_FLOW_OK) r = write_packet(c, s);
  c->drop_pending();
  return r;
}

// One packet of the block being read: held while it lies before the
// range's start (from the last key frame there on), dropped after its end
// or before the block's own clip time, written otherwise.
GstFlowReturn take_packet(Cursor *c, GstSample *sample) {
  GstBuffer *buf = gst_sample_get_buffer(sample);
  if (buf == nullptr || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_FLOW_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buf);
  if (!GST_CLOCK_TIME_IS_VALID(c->first_pts)) c->first_pts = pts;
  if (pts < c->first_pts) return GST_FLOW_OK;
  const gint64 utc = c->block_start_ns + static_cast<gint64>(pts - c->first_pts);
  c->position_ns.store(utc);
  const bool key = !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  if (utc >= c->to_ns) {
    c->reached_end = true;
    // A range within one group of pictures: what was held is the clip.
    const GstFlowReturn r = flush_pending(c);
    return r == GST_FLOW_OK ? GST_FLOW_EOS : r;
  }
  if (!c->started && utc <= c->from_ns) {
    if (key) c->drop_pending();
    if (key || !c->pending.empty()) c->pending.push_back(gst_sample_ref(sample));
    return GST_FLOW_OK;
  }
  if (utc < c->clip_ns) return GST_FLOW_OK;
  if (!c->pending.empty()) {
    c->need_key = false;
    const GstFlowReturn r = flush_pending(c);
    if (r != GST_FLOW_OK) return r;
  }
  if (c->need_key && !key) return GST_FLOW_OK;
  c->need_key = false;
  return write_packet(c, sample);
}

GstFlowReturn on_new_sample(GstAppSink *sink, gpointer data) noexcept {
  auto *c = static_cast<Cursor *>(data);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  c->flow = take_packet(c, sample);
  gst_sample_unref(sample);
  // The writer's flushing or error ends the reading; the range's end too.
  return c->flow;
}

// ---- Reading a block ----

// The video track of the demuxer goes to the sink; other tracks are left.
void on_pad_added(GstElement *, GstPad *pad, gpointer data) noexcept {
  auto *sink = static_cast<GstElement *>(data);
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  if (s == nullptr || !g_str_has_prefix(gst_structure_get_name(s), "video/")) return;
  g_autoptr(GstPad) sinkpad = gst_element_get_static_pad(sink, "sink");
  if (!gst_pad_is_linked(sinkpad)) gst_pad_link(pad, sinkpad);
}

struct Progress {
  bool tty = false;
  gint64 from_ns = 0, to_ns = 0;
  int last = -1;
  void draw(gint64 at_ns, guint block, guint blocks) {
    if (!tty) return;
    const int width = 40;
    const double share =
        to_ns > from_ns ? static_cast<double>(at_ns - from_ns) / static_cast<double>(to_ns - from_ns) : 1;
    const int filled = std::clamp(static_cast<int>(share * width), 0, width);
    if (filled == last) return;
    last = filled;
    fprintf(stderr, "\r  export [%.*s%*s] block %u/%u", filled, "########################################",
            width - filled, "", block, blocks);
    fflush(stderr);
  }
  void end() {
    if (tty && last >= 0) fprintf(stderr, "\n");
  }
};

// Plays one block's media file into the cursor until its end, the range's
// end, or a failure; false with *error.
bool read_block(const IndexedBlock &b, Cursor *c, Writer *w, Progress *progress, guint index, guint count,
                std::string *error) {
  const std::string media = b.filename + ".mkv";
  GstElement *pipeline = gst_pipeline_new("export-reader");
  GstElement *src = make("filesrc", error), *demux = make("matroskademux", error), *sink = make("appsink", error);
  if (src == nullptr || demux == nullptr || sink == nullptr) {
    for (GstElement *e : {src, demux, sink})
      if (e) gst_object_unref(e);
    gst_object_unref(pipeline);
    return false;
  }
  g_object_set(src, "location", media.c_str(), nullptr);
  g_object_set(sink, "sync", FALSE, "max-buffers", 64u, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, c, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, demux, sink, nullptr);
  gst_element_link(src, demux);
  g_signal_connect(demux, "pad-added", G_CALLBACK(on_pad_added), sink);

  c->block_start_ns = us_of(b.start) * kNsPerUs;
  c->first_pts = GST_CLOCK_TIME_NONE;
  c->base_pts = GST_CLOCK_TIME_NONE;
  c->need_key = true;
  bool ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  g_autoptr(GstBus) writer_bus = gst_element_get_bus(w->pipeline);
  std::string failure;
  while (ok) {
    g_autoptr(GstMessage) m = gst_bus_timed_pop_filtered(
        bus, 100 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    progress->draw(c->position_ns.load(), index + 1, count);
    if (cancelled.load()) {
      failure = "interrupted";
      break;
    }
    failure = pop_error(writer_bus);
    if (!failure.empty()) {
      failure = "writing failed: " + failure;
      break;
    }
    if (m == nullptr) continue;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) break;
    g_autoptr(GError) e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    // Stopping at the range's end shows as an EOS flow, not an error.
    if (c->reached_end && c->flow == GST_FLOW_EOS) break;
    failure = e ? e->message : "an error";
    break;
  }
  // The reader's thread may wait in a push to a writer that no longer
  // takes packets: the writer stops first, which lets the push return.
  if (!failure.empty()) gst_element_set_state(w->pipeline, GST_STATE_NULL);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  if (!ok) failure = "the reader did not start";
  if (failure.empty() && c->flow != GST_FLOW_OK && !(c->reached_end && c->flow == GST_FLOW_EOS))
    failure = std::string("writing failed: ") + gst_flow_get_name(c->flow);
  if (!failure.empty()) {
    *error = "block " + b.id + " (" + printable(media) + "): " + failure;
    return false;
  }
  return true;
}

// A block's media file, still there as a regular file.
bool media_present(const IndexedBlock &b) {
  GStatBuf st;
  return !b.filename.empty() && g_lstat((b.filename + ".mkv").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool entry_knows(RecordingEntry *entry, const IndexedBlock &b) {
  g_autofree gchar *fn = rec_indexer_get_recording_block_filename(entry, b.id.c_str());
  return fn != nullptr;
}

std::string deleted_error(const IndexedBlock &b) {
  return "block " + b.id + " of recording " + printable(b.recording) +
         " was deleted while exporting (retention or a removal); nothing was written";
}

bool flush_or_fail(Cursor *c, std::string *error) {
  const GstFlowReturn r = flush_pending(c);
  if (r == GST_FLOW_OK) return true;
  *error = std::string("writing failed: ") + gst_flow_get_name(r);
  return false;
}

// Every block in turn, the library asked before and the file checked before
// and after each: a block deleted meanwhile ends the export.
bool copy_blocks(RecordingEntry *entry, const ClipPlan &plan, const GTimeVal &from, const GTimeVal &to, Writer *w,
                 ClipOutcome *outcome, std::string *error) {
  Cursor c;
  c.from_ns = us_of(from) * kNsPerUs;
  c.to_ns = us_of(to) * kNsPerUs;
  c.appsrc = w->appsrc;
  Progress progress;
  progress.tty = isatty(STDERR_FILENO) != 0;
  progress.from_ns = c.from_ns;
  progress.to_ns = c.to_ns;
  gint64 covered_ns = G_MININT64;  // the index's end of the blocks read so far
  bool ok = true;
  for (guint i = 0; ok && i < plan.blocks.size() && !c.reached_end; ++i) {
    const IndexedBlock &b = plan.blocks[i];
    const gint64 stop_ns = valid(b.stop) ? us_of(b.stop) * kNsPerUs : G_MAXINT64;
    // A group's member that lies wholly under what is written adds nothing.
    if (c.started && stop_ns <= covered_ns) continue;
    if (!entry_knows(entry, b) || !media_present(b)) {
      *error = deleted_error(b);
      ok = false;
      break;
    }
    // The seam may overlap by a little: the clip keeps the block's first key frame.
    c.clip_ns = covered_ns == G_MININT64 ? covered_ns : covered_ns - kSeamUs * kNsPerUs;
    const guint64 frames_before = c.frames;
    ok = read_block(b, &c, w, &progress, i, static_cast<guint>(plan.blocks.size()), error);
    if (ok && !media_present(b)) {
      *error = deleted_error(b);
      ok = false;
    }
    // A block that ended at or before the range's start: its last group of
    // pictures begins the output, in the block's own time.
    if (ok && !c.pending.empty() && !c.reached_end) ok = flush_or_fail(&c, error);
    if (ok && c.frames > frames_before) outcome->used.push_back(b);
    covered_ns = std::max(covered_ns, stop_ns);
  }
  // A range that ends before the held group of pictures is written.
  if (ok && !c.pending.empty()) ok = flush_or_fail(&c, error);
  progress.draw(c.to_ns, static_cast<guint>(plan.blocks.size()), static_cast<guint>(plan.blocks.size()));
  progress.end();
  outcome->origin_ns = c.origin_ns;
  outcome->duration_ns = c.out_end_ns;
  outcome->frames = c.frames;
  return ok;
}

// Ends the stream and waits until the muxer has finished the file.
bool finish_writer(Writer *w, std::string *error) {
  gst_app_src_end_of_stream(GST_APP_SRC(w->appsrc));
  g_autoptr(GstBus) bus = gst_element_get_bus(w->pipeline);
  g_autoptr(GstMessage) m = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
    gst_element_set_state(w->pipeline, GST_STATE_NULL);
    return true;
  }
  if (m == nullptr) {
    *error = "the writer did not finish the file in time";
  } else {
    g_autoptr(GError) e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    *error = std::string("writing failed: ") + (e ? e->message : "an error");
  }
  return false;
}

}  // namespace

void cancel_clip() { cancelled.store(true); }

bool write_clip(RecordingEntry *entry, const ClipPlan &plan, const GTimeVal &from, const GTimeVal &to,
                const std::string &out, ClipOutcome *outcome, std::string *error) {
  Writer w;
  bool ok = open_writer(&w, out, error) && copy_blocks(entry, plan, from, to, &w, outcome, error);
  if (ok && outcome->frames == 0) {
    *error = "the blocks hold no video frame in the range";
    ok = false;
  }
  ok = ok && finish_writer(&w, error);
  if (ok && g_rename(w.temporary.c_str(), out.c_str()) != 0) {
    *error = "cannot rename the file to " + printable(out) + ": " + g_strerror(errno);
    ok = false;
  }
  if (!ok && !w.temporary.empty()) g_unlink(w.temporary.c_str());
  return ok;
}

}  // namespace tool
