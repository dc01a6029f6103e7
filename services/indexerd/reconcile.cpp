// Reconciling after missed events: only what they could have changed.
//
// The bus delivers the events of one producer in the order they were sent,
// and the event service reports a gap just before the event after it, on
// the thread that delivers that event. So the events missed in a stream
// were sent after the last event of that stream that came (P) and before
// the one that reported the gap. A missed event is about a recording that
// was open when it was sent: one open at P, or one that was made after P.
// Such a recording is still open in the index, got an event after P (its
// end included), or is not in the index at all. (Without P, the stream's
// first event or one forgotten, every recording is read again.) Those recordings are read
// again from their metafiles, and of their blocks only those that the index
// does not have complete; the result goes in in one short transaction,
// while the D-Bus thread keeps answering from the index (its own
// connection; WAL lets it read beside the writer).
//
// Writer thread only, but for on_gap and on_recording_event's use of
// gap_pending_, which are both on the event service's thread.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "indexer.h"
#include "metafiles.h"

namespace indexerd {

namespace {

// Streams and recordings remembered at most; past that they are forgotten.
// A gap in a stream not remembered reconciles every recording (still only
// the blocks the index does not have complete).
constexpr size_t kMostStreams = 1024;
constexpr size_t kMostTouched = 65536;

// Whether the metafile's recording differs from its row in what a rebuild
// takes from the metafile.
bool differs(const RecordingRow &row, const RecordingRow &file) {
  return row.start != file.start || row.has_stop != file.has_stop || (file.has_stop && row.stop != file.stop) ||
         row.group_id != file.group_id || row.source != file.source || row.trigger_name != file.trigger_name ||
         row.event_name != file.event_name || row.trigger_type != file.trigger_type;
}

// What one recording needs: its metafile's row, the blocks to add, the
// blocks to complete (by row).
struct RecordingChange {
  gint64 row = 0;  // 0: a recording the index does not have
  bool describe = false;
  bool group_changed = false;
  RecordingRow recording;
  std::vector<BlockRow> added;
  std::vector<std::pair<gint64, BlockRow>> completed;
};

}  // namespace

void Indexer::note_event_stream(const Task &t) {
  ++event_number_;
  auto it = stream_last_.find(t.stream);
  if (t.after_gap) {
    gap_since_ = std::min(gap_since_, it == stream_last_.end() ? G_GUINT64_CONSTANT(0) : it->second);
    gap_due_ = true;
  }
  if (it != stream_last_.end()) {
    it->second = event_number_;
    return;
  }
  if (stream_last_.size() >= kMostStreams) stream_last_.clear();
  stream_last_.emplace(t.stream, event_number_);
}

void Indexer::note_touched(const std::string &storage_id, const std::string &recording_id) {
  std::map<std::string, guint64> &touched = touched_[storage_id];
  if (touched.size() >= kMostTouched && touched.count(recording_id) == 0) {
    // Forgetting the streams with it makes the next gap reconcile everything.
    touched.clear();
    stream_last_.clear();
  }
  touched[recording_id] = event_number_;
}

void Indexer::reconcile_missed() {
  if (!gap_due_) return;
  const guint64 since = gap_since_;
  gap_due_ = false;
  gap_since_ = G_MAXUINT64;
  for (auto &[id, open] : open_)
    if (!open.stale) reconcile_recent(id, open, since);
}

bool Indexer::reconcile_recent(const std::string &id, Open &open, guint64 since) {
  const gint64 began = g_get_monotonic_time();
  Store &store = *open.store;
  const std::map<std::string, guint64> &touched = touched_[id];

  // 1. The recordings the missed events could be about.
  std::map<std::string, RecordingRow> indexed;  // by base path; the latest row
  for (RecordingRow &r : store.all_recordings()) indexed[r.base_path] = std::move(r);
  std::vector<std::pair<std::string, const RecordingRow *>> scope;  // base path, row (null: not indexed)
  for (const std::string &base_path : recording_dirs(open.path)) {
    auto it = indexed.find(base_path);
    if (it == indexed.end()) {
      scope.emplace_back(base_path, nullptr);
      continue;
    }
    const RecordingRow &row = it->second;
    auto t = touched.find(row.recording_id);
    if (since == 0 || !row.has_stop || (t != touched.end() && t->second >= since))
      scope.emplace_back(base_path, &row);
  }

  // 2. What their metafiles say that the index does not have.
  std::vector<RecordingChange> changes;
  size_t blocks = 0;
  for (const auto &[base_path, row] : scope) {
    std::map<std::string, Store::BlockState> states;
    if (row) states = store.block_states(row->row);
    FoundRecording found;
    auto want = [&](const std::string &block_id) {
      auto s = states.find(block_id);
      return s == states.end() || !s->second.complete;
    };
    if (!read_recording_dir(open.path, base_path, want, &found)) continue;
    RecordingChange c;
    c.row = row ? row->row : 0;
    c.describe = !row || differs(*row, found.recording);
    c.group_changed = row && row->group_id != found.recording.group_id;
    c.recording = std::move(found.recording);
    for (BlockRow &b : found.blocks) {
      auto s = states.find(b.block_id);
      if (s == states.end())
        c.added.push_back(std::move(b));
      else
        c.completed.emplace_back(s->second.row, std::move(b));
    }
    if (!c.describe && c.added.empty() && c.completed.empty()) continue;
    blocks += c.added.size() + c.completed.size();
    changes.push_back(std::move(c));
  }
  if (changes.empty()) return true;

  // 3. In one transaction.
  if (!store.begin()) return false;
  bool ok = true;
  for (const RecordingChange &c : changes) {
    if (!ok) break;
    if (c.row == 0) {
      ok = store.put_recording_meta(c.recording) && store.put_blocks_meta(c.recording.recording_id, c.added) &&
           store.settle_start(c.recording.recording_id);
      continue;
    }
    if (c.describe) ok = store.refresh_recording_meta(c.row, c.recording, c.group_changed);
    ok = ok && store.put_blocks_of(c.row, c.added);
    for (const auto &[block_row, b] : c.completed) ok = ok && store.refresh_block_meta(block_row, b);
    ok = ok && store.settle_start_of(c.row);
  }
  if (!ok || !store.commit()) {
    store.rollback();
    log_limited(G_LOG_LEVEL_WARNING, "Storage %s: reconciling its index after missed events failed", id.c_str());
    return false;
  }
  log_limited(G_LOG_LEVEL_MESSAGE,
              "Storage %s: %zu recordings and %zu blocks reconciled with their metafiles after missed events in "
              "%.3f s",
              id.c_str(), changes.size(), blocks, static_cast<double>(g_get_monotonic_time() - began) / G_USEC_PER_SEC);
  return true;
}

}  // namespace indexerd
