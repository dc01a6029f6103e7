// The recording metafile: one line of XML in the recording's base
// directory that describes the recording as a whole, so that the storage
// itself carries a description of each recording.
//
// Runs with the entry's mutex held; the metafile writer takes the volume
// manager's lock inside it (lock order: entry, then volume manager).
#include "model/recordingentry-private.h"
#include "recindexer-metafile.h"
#include "recindexer.h"
#include "util/identifiers.h"
#include "util/lockassert.h"
#include "util/log.h"

namespace {

constexpr gsize kDocumentCapacity = 700;
constexpr const char kMetafileName[] = "recording";

// Appends a piece whose inserted values are escaped as XML text.
#define APPEND_ESCAPED(text, ...)                                      \
  do {                                                                 \
    g_autofree gchar *piece_ = g_markup_printf_escaped(__VA_ARGS__);   \
    g_string_append((text), piece_);                                   \
  } while (0)

// Absent trigger texts still get their element, left empty.
const char *or_empty(const gchar *text) { return text ? text : ""; }

gchar *iso_text(GTimeVal time) {
  gchar *iso = g_time_val_to_iso8601(&time);
  return iso ? iso : g_strdup("");
}

// The frame rate as the single-precision quotient of the fraction, each
// part taken unsigned.
double framerate_quotient(gint32 num, gint32 den) {
  const float quotient = static_cast<float>(static_cast<guint32>(num)) / static_cast<float>(static_cast<guint32>(den));
  return static_cast<double>(quotient);
}

// The document of the entry's current state. Caller holds the mutex and
// has checked that the start time is valid.
GString *build_document_locked(RecordingEntry *self) {
  LOCK_ASSERT_HELD(&self->mutex);
  GString *text = g_string_sized_new(kDocumentCapacity);
  APPEND_ESCAPED(text, "<Recording RecordingToken=\"%s\" >", self->recording_id.get());
  g_string_append(text, "<RecordingGroup>");
  if (self->group_id) {
    APPEND_ESCAPED(text, "%s", self->group_id.get());
  } else {
    g_string_append(text, " ");
  }
  g_string_append(text, "</RecordingGroup>");
  g_string_append(text, "<SourceToken>");
  if (self->source) {
    APPEND_ESCAPED(text, "%s", self->source.get());
  } else {
    g_string_append(text, " ");
  }
  g_string_append(text, "</SourceToken>");
  {
    g_autofree gchar *start = iso_text(self->start_time);
    APPEND_ESCAPED(text, "<StartTime>%s</StartTime>", start);
  }
  if (rec_indexer_valid_time(self->stop_time)) {
    g_autofree gchar *stop = iso_text(self->stop_time);
    APPEND_ESCAPED(text, "<StopTime>%s</StopTime>", stop);
  }
  g_string_append(text, "<Content>");
  g_string_append(text, "</Content>");
  if (self->video_encoding) {
    APPEND_ESCAPED(text, "<Track TrackToken=\"%s\">", "Video");
    g_string_append(text, "<VideoAttributes>");
    APPEND_ESCAPED(text, "  <Width>%d</Width>", self->width);
    APPEND_ESCAPED(text, "  <Height>%d</Height>", self->height);
    APPEND_ESCAPED(text, "  <Framerate>%.5f</Framerate>", framerate_quotient(self->framerate_num, self->framerate_den));
    APPEND_ESCAPED(text, "  <Framerate_fraction>%d:%d</Framerate_fraction>", self->framerate_num,
                   self->framerate_den);
    APPEND_ESCAPED(text, "  <Encoding>%s</Encoding>", self->video_encoding.get());
    g_string_append(text, "  <Bitrate>0</Bitrate>");
    g_string_append(text, "</VideoAttributes>");
    g_string_append(text, "</Track>");
  }
  if (self->audio_encoding) {
    APPEND_ESCAPED(text, "<Track TrackToken=\"%s\">", "Audio");
    g_string_append(text, "<AudioAttributes>");
    APPEND_ESCAPED(text, " <Encoding>%s</Encoding>", self->audio_encoding.get());
    if (self->audio_bitrate != 0) APPEND_ESCAPED(text, " <Bitrate>%d</Bitrate>", self->audio_bitrate);
    if (self->audio_samplerate != 0) APPEND_ESCAPED(text, " <Samplerate>%d</Samplerate>", self->audio_samplerate);
    g_string_append(text, "</AudioAttributes>");
    g_string_append(text, "</Track>");
  }
  g_string_append(text, "<Application>QuorCamera</Application>");
  g_string_append(text, "<CustomAttributes>");
  // TriggerTrigger carries the trigger's name, TriggerName the event's.
  APPEND_ESCAPED(text, "  <TriggerTrigger>%s</TriggerTrigger>", or_empty(self->trigger_name));
  APPEND_ESCAPED(text, "  <TriggerName>%s</TriggerName>", or_empty(self->event_name));
  APPEND_ESCAPED(text, "  <TriggerType>%s</TriggerType>", or_empty(self->trigger_type));
  g_string_append(text, "</CustomAttributes>");
  g_string_append(text, "</Recording>");
  return text;
}

}  // namespace

gboolean recording_entry_write_metafile_locked(RecordingEntry *self) noexcept {
  LOCK_ASSERT_HELD(&self->mutex);
  if (!self->write_metafile) return TRUE;
  if (self->deleted) return FALSE;
  if (!rec_indexer_valid_time(self->start_time)) return FALSE;

  GString *text = build_document_locked(self);
  const gchar *base_path = recording_entry_get_base_path_locked(self);
  gboolean ok = FALSE;
  if (!base_path) {
    // create_recording_base_path has logged why.
    REC_LOG(G_LOG_LEVEL_WARNING, "Could not write the metafile of recording %s: no base path",
            self->recording_id.get());
  } else if (!utils_is_valid_relative_path(base_path)) {
    // A base path from the indexer must not lead the write outside the
    // storage path.
    g_autofree gchar *escaped = g_strescape(base_path, nullptr);
    REC_LOG(G_LOG_LEVEL_WARNING, "Refusing to write the metafile of recording %s to the invalid path '%s'",
            self->recording_id.get(), escaped);
  } else {
    ok = metafile_write_file(self->storage_id, base_path, kMetafileName, text->str, text->len,
                             self->report_write_errors);
  }
  g_string_free(text, TRUE);
  return ok;
}
