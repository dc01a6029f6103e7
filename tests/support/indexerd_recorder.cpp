// Hand-made recording events and metafiles for the indexer service's tests.
#include "support/indexerd_recorder.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace rectest {

namespace {

using Pairs = std::vector<std::pair<std::string, const char *>>;

constexpr gint64 kBase = G_GINT64_CONSTANT(1709287200);  // 2024-03-01T10:00:00Z

void write_file(const std::string &path, const std::string &text) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0755);
  g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

std::string utc(gint64 seconds) {
  g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(kBase + seconds);
  g_autofree gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ");
  return text;
}

void HandRecorder::create(const std::string &id, const std::string &disk, const std::string &group, gint64 start) {
  const std::string st = utc(start), path = "20240301/10/" + id;
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "CreateRecording"}, {"RecordingId", id.c_str()},
                     {"DiskID", disk.c_str()}, {"RecordingGroupId", group.c_str()}, {"Source", " "},
                     {"TriggerName", "e"}, {"TriggerTrigger", "t"}, {"TriggerType", "y"},
                     {"RecordingPath", path.c_str()}, {"StartTime", st.c_str()}});
}

void HandRecorder::block(const std::string &id, const std::string &disk, const std::string &block, gint64 start,
                         gint64 stop, gint64 size) {
  const std::string st = utc(start), path = "20240301_10/" + block;
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "NewRecordingBlock"}, {"RecordingId", id.c_str()},
                     {"RecordingBlockId", block.c_str()}, {"DiskID", disk.c_str()}, {"StartTime", st.c_str()},
                     {"RecordingBlockPath", path.c_str()}});
  if (stop < 0) return;
  const std::string sp = utc(stop), bytes = std::to_string(size);
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecordingBlock"}, {"DiskID", disk.c_str()},
                     {"RecordingId", id.c_str()}, {"RecordingBlockId", block.c_str()}, {"StopTime", sp.c_str()},
                     {"FileSize", bytes.c_str()}});
}

void HandRecorder::finish(const std::string &id, const std::string &disk, gint64 stop) {
  const std::string sp = utc(stop);
  sender_.send(Pairs{{"Category", "Recording"}, {"EventName", "FinishedRecording"}, {"DiskID", disk.c_str()},
                     {"RecordingId", id.c_str()}, {"StopTime", sp.c_str()}});
}

FinishedWatch::FinishedWatch() : consumer_(evsvc_consumer_new("test-indexerd-watch")) {
  EvsvcExpression *e = evsvc_expression_new();
  evsvc_expression_add_key_value(e, "Category", "Recording");
  evsvc_expression_add_key_value(e, "EventName", "FinishedRecording");
  evsvc_consumer_subscribe(consumer_, e, on_event, this);
  evsvc_expression_free(e);
}

FinishedWatch::~FinishedWatch() { evsvc_consumer_free(consumer_); }

void FinishedWatch::on_event(EvsvcEvent *event, gpointer self) noexcept {
  auto *w = static_cast<FinishedWatch *>(self);
  const gchar *id = evsvc_get_event_value(event, "RecordingId");
  std::string text = id ? id : "";
  evsvc_free_event(event);
  w->notifier_.update([&] { w->seen_.push_back(std::move(text)); });
}

bool FinishedWatch::wait(const std::string &recording_id, std::chrono::milliseconds timeout) {
  return notifier_.wait_until([&] { return std::find(seen_.begin(), seen_.end(), recording_id) != seen_.end(); },
                              timeout);
}

void write_metafiles(const std::string &recording_path, const std::string &id, const std::string &block,
                     const std::string &group, gint64 start, gint64 stop, size_t media_bytes) {
  const std::string base = recording_path + "/20240301/10/" + id;
  write_file(base + "/recording.xml",
             "<Recording RecordingToken=\"" + id + "\" ><RecordingGroup>" + (group.empty() ? " " : group) +
                 "</RecordingGroup><SourceToken>src</SourceToken><StartTime>" + utc(start) +
                 "</StartTime><StopTime>" + utc(stop) +
                 "</StopTime><Content></Content><Application>QuorCamera</Application><CustomAttributes>"
                 "  <TriggerTrigger>t</TriggerTrigger>  <TriggerName>e</TriggerName>  <TriggerType>y</TriggerType>"
                 "</CustomAttributes></Recording>");
  write_file(base + "/20240301_10/" + block + ".xml",
             "<RecordingBlock RecordingBlockToken=\"" + block + "\" ><RecordingToken>" + id +
                 "</RecordingToken><StartTime>" + utc(start) + "</StartTime><StopTime>" + utc(stop) +
                 "</StopTime><Status>Complete</Status></RecordingBlock>");
  write_file(base + "/20240301_10/" + block + ".mkv", std::string(media_bytes, 'm'));
}

}  // namespace rectest
