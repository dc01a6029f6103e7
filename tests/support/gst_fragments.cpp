#include "support/gst_fragments.h"

#include <gst/gst.h>

#include <algorithm>

namespace rectest {

bool gst_ready(std::string *why) {
  gst_init(nullptr, nullptr);
  for (const char *name : {"videotestsrc", "x264enc", "h264parse", "splitmuxsink", "matroskamux", "matroskademux",
                           "appsrc", "appsink", "filesrc", "fakesink"}) {
    g_autoptr(GstElementFactory) f = gst_element_factory_find(name);
    if (f == nullptr) {
      *why = std::string("GStreamer element ") + name + " is not installed";
      return false;
    }
  }
  return true;
}

namespace {

// The running time and location of a splitmuxsink fragment message.
bool fragment_message(GstMessage *m, const char *name, std::string *location, gint64 *running_ns) {
  if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ELEMENT) return false;
  const GstStructure *s = gst_message_get_structure(m);
  if (s == nullptr || !gst_structure_has_name(s, name)) return false;
  const gchar *loc = gst_structure_get_string(s, "location");
  guint64 rt = 0;
  gst_structure_get_uint64(s, "running-time", &rt);
  *location = loc ? loc : "";
  *running_ns = static_cast<gint64>(rt);
  return true;
}

std::string message_error(GstMessage *m) {
  g_autoptr(GError) e = nullptr;
  gst_message_parse_error(m, &e, nullptr);
  return e ? e->message : "an error";
}

}  // namespace

bool write_fragments(const std::string &dir, const VideoPlan &plan, std::vector<Fragment> *out, std::string *error) {
  g_autofree gchar *desc = g_strdup_printf(
      "videotestsrc num-buffers=%d pattern=ball ! video/x-raw,width=%d,height=%d,framerate=%d/1 ! "
      "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=%d bframes=0 ! h264parse ! "
      "splitmuxsink name=split muxer-factory=matroskamux max-size-time=%" G_GINT64_FORMAT " location=%s/frag%%05d.mkv",
      plan.frames, plan.width, plan.height, plan.fps, plan.key_every, plan.fragment_ns, dir.c_str());
  g_autoptr(GError) e = nullptr;
  GstElement *pipeline = gst_parse_launch(desc, &e);
  if (pipeline == nullptr) {
    *error = e ? e->message : "no pipeline";
    return false;
  }
  g_object_set(pipeline, "message-forward", TRUE, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  bool ok = false;
  for (;;) {
    g_autoptr(GstMessage) m = gst_bus_timed_pop(bus, 60 * GST_SECOND);
    if (m == nullptr) {
      *error = "the pipeline did not finish in time";
      break;
    }
    std::string location;
    gint64 rt = 0;
    if (fragment_message(m, "splitmuxsink-fragment-opened", &location, &rt)) {
      out->push_back({location, rt, rt});
    } else if (fragment_message(m, "splitmuxsink-fragment-closed", &location, &rt)) {
      for (Fragment &f : *out)
        if (f.path == location) f.stop_ns = rt;
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      *error = message_error(m);
      break;
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      ok = true;
      break;
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

namespace {

GstPadProbeReturn count_frame(GstPad *, GstPadProbeInfo *info, gpointer data) noexcept {
  auto *m = static_cast<MediaInfo *>(data);
  GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (b == nullptr || !GST_BUFFER_PTS_IS_VALID(b)) return GST_PAD_PROBE_OK;
  const gint64 pts = static_cast<gint64>(GST_BUFFER_PTS(b));
  const gint64 dur = GST_BUFFER_DURATION_IS_VALID(b) ? static_cast<gint64>(GST_BUFFER_DURATION(b)) : 0;
  m->frames++;
  m->first_ns = m->first_ns < 0 ? pts : std::min(m->first_ns, pts);
  m->end_ns = std::max(m->end_ns, pts + dur);
  return GST_PAD_PROBE_OK;
}

void on_pad(GstElement *demux, GstPad *pad, gpointer data) noexcept {
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  if (s == nullptr || !g_str_has_prefix(gst_structure_get_name(s), "video/")) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_frame, data, nullptr);
  GstElement *bin = GST_ELEMENT(gst_element_get_parent(demux));
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add(GST_BIN(bin), sink);
  gst_element_sync_state_with_parent(sink);
  g_autoptr(GstPad) sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(bin);
}

}  // namespace

MediaInfo probe_media(const std::string &path) {
  MediaInfo info;
  GstElement *pipeline = gst_pipeline_new("probe");
  GstElement *src = gst_element_factory_make("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make("matroskademux", nullptr);
  g_object_set(src, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, demux, nullptr);
  gst_element_link(src, demux);
  g_signal_connect(demux, "pad-added", G_CALLBACK(on_pad), &info);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  g_autoptr(GstMessage) m = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m == nullptr) info.error = "the probe did not finish in time";
  else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) info.error = message_error(m);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return info;
}

}  // namespace rectest
