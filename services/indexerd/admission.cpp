// Admission of events into the index; see admission.h.
#include "admission.h"

#include <sys/statvfs.h>

#include <cstring>

namespace indexerd {

namespace {

constexpr gint64 kLogEveryUs = 5 * G_USEC_PER_SEC;
constexpr gint64 kCapacityKeptUs = 5 * G_USEC_PER_SEC;  // a storage's capacity is asked again after this

// A well-formed time text before the epoch or past the largest
// microsecond count; a malformed one is the store's to refuse.
bool out_of_range(const char *text) {
  GTimeVal tv;
  if (!text || !text_ok(text, 64) || !g_time_val_from_iso8601(text, &tv)) return false;
  return tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= G_USEC_PER_SEC ||
         tv.tv_sec > G_MAXINT64 / G_USEC_PER_SEC - 1;
}

const char *field(const Fields &f, const char *key) {
  auto it = f.find(key);
  return it == f.end() ? nullptr : it->second.c_str();
}

}  // namespace

void CoalescedLog::note(const std::string &detail) {
  const gint64 now = g_get_monotonic_time();
  guint64 more = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (count_ > 1 && now - logged_at_ < kLogEveryUs) return;
    more = count_ - logged_;
    logged_ = count_;
    logged_at_ = now;
  }
  if (more <= 1)
    IDX_LOG(G_LOG_LEVEL_WARNING, "%s: %s", what_, detail.c_str());
  else
    IDX_LOG(G_LOG_LEVEL_WARNING, "%s: %" G_GUINT64_FORMAT " since the last report, the latest %s", what_, more,
            detail.c_str());
}

guint64 CoalescedLog::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::vector<std::string> RebuildWindow::due(const std::vector<std::string> *gap_storages, gint64 now) {
  if (gap_storages)
    for (const std::string &id : *gap_storages) pending_.insert(id);
  std::vector<std::string> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto last = last_.find(*it);
    if (last != last_.end() && now - last->second < window_us_) {
      ++it;
      continue;
    }
    last_[*it] = now;
    out.push_back(*it);
    it = pending_.erase(it);
  }
  return out;
}

gint64 RebuildWindow::next_due() const {
  gint64 next = 0;
  for (const std::string &id : pending_) {
    auto last = last_.find(id);
    const gint64 at = last == last_.end() ? 1 : last->second + window_us_;
    if (next == 0 || at < next) next = at;
  }
  return next;
}

void RebuildWindow::forget(const std::string &storage_id) { pending_.erase(storage_id); }

void Admission::known(const std::string &storage_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  known_.insert(storage_id);
}

bool Admission::is_known(const std::string &storage_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return known_.count(storage_id) != 0;
}

void Admission::unknown_storage(const std::string &event_name, const std::string &storage_id) {
  g_autofree gchar *id = g_strescape(storage_id.c_str(), "");
  unknown_.note((text_ok(event_name.c_str(), 64) ? event_name : std::string("?")) + " for storage \"" +
                std::string(id).substr(0, 64) + "\"");
}

const char *Admission::implausible(const std::string &name, const Fields &f, const std::string &storage_path,
                                   Store &store) {
  const char *why = nullptr;
  const char *start_text = field(f, "StartTime"), *stop_text = field(f, "StopTime");
  // Only the times the event type carries are read.
  const bool has_start = name == "CreateRecording" || name == "StartedRecording" || name == "NewRecordingBlock";
  const bool has_stop = name == "FinishedRecording" || name == "FinishedRecordingBlock";
  if ((has_start && out_of_range(start_text)) || (has_stop && out_of_range(stop_text)))
    why = "a time before 1970 or out of range";
  Micros stop = 0;
  if (!why && name == "FinishedRecording" && parse_iso(stop_text, &stop)) {
    const char *id = field(f, "RecordingId");
    const std::vector<RecordingRow> rows = id_ok(id) ? store.recordings_named(id) : std::vector<RecordingRow>();
    if (!rows.empty() && rows.back().start != 0 && stop < rows.back().start) why = "a stop before its start";
  }
  if (!why && name == "FinishedRecordingBlock") {
    const char *size_text = field(f, "FileSize");
    guint64 size = 0;
    struct statvfs vfs;
    if (size_text && g_ascii_string_to_unsigned(size_text, 10, 0, G_MAXUINT64, &size, nullptr)) {
      // The capacity is asked of the file system once every few seconds,
      // not once per block.
      const gint64 now = g_get_monotonic_time();
      auto known = capacity_.find(storage_path);
      if (known == capacity_.end() || now - known->second.first >= kCapacityKeptUs) {
        if (capacity_.size() > 64) capacity_.clear();
        const guint64 capacity =
            statvfs(storage_path.c_str(), &vfs) == 0 ? static_cast<guint64>(vfs.f_blocks) * vfs.f_frsize : 0;
        known = capacity_.insert_or_assign(storage_path, std::make_pair(now, capacity)).first;
      }
      const guint64 capacity = known->second.second;
      if (capacity > 0 && size > capacity) why = "a block larger than its storage";
    }
  }
  if (!why) return nullptr;
  const char *id = field(f, "RecordingId");
  g_autofree gchar *escaped = g_strescape(id ? id : "", "");
  implausible_.note(name + " of recording \"" + std::string(escaped).substr(0, 64) + "\" (" + why + ")");
  return why;
}

}  // namespace indexerd
