// The start-time index beside a recording's block list (see blockindex.h).
#include "model/blockindex.h"

#include <algorithm>

namespace {

bool earlier(const GTimeVal &a, const GTimeVal &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

bool same(const GTimeVal &a, const GTimeVal &b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }

}  // namespace

RecordingBlockIndex::Position RecordingBlockIndex::lower_bound(const GTimeVal &start) const {
  // The first chunk whose last slot is not earlier holds the answer.
  const auto chunk = std::partition_point(chunks_.begin(), chunks_.end(),
                                          [&](const Chunk &c) { return earlier(c.back().start, start); });
  if (chunk == chunks_.end()) return {chunks_.size(), 0};
  // Always finds a slot, because this chunk's last start is not earlier.
  const auto slot =
      std::partition_point(chunk->begin(), chunk->end(), [&](const Slot &s) { return earlier(s.start, start); });
  return {static_cast<gsize>(chunk - chunks_.begin()), static_cast<gsize>(slot - chunk->begin())};
}

GList *RecordingBlockIndex::first_at_or_after(const GTimeVal &start) const {
  if (chunks_.empty() || earlier(chunks_.back().back().start, start)) return nullptr;  // in order: after all
  const Position at = lower_bound(start);
  return at.chunk < chunks_.size() ? chunks_[at.chunk][at.slot].node : nullptr;
}

void RecordingBlockIndex::insert(const GTimeVal &start, GList *node) {
  ++size_;
  // Blocks mostly arrive in order: append to the last chunk.
  if (chunks_.empty() || earlier(chunks_.back().back().start, start)) {
    // A full last chunk is left whole and a new one begun, so in-order arrivals fill chunks
    // completely.
    if (chunks_.empty() || chunks_.back().size() >= kChunkSlots) chunks_.emplace_back();
    chunks_.back().push_back({start, node});
    return;
  }
  // An equal start lands here too and goes before its equals, matching the list order.
  Position at = lower_bound(start);
  Chunk *chunk = &chunks_[at.chunk];
  if (chunk->size() >= kChunkSlots) {
    // Split the full chunk in halves; the slot goes into the half it falls in.
    const gsize half = chunk->size() / 2;
    Chunk upper(chunk->begin() + static_cast<std::ptrdiff_t>(half), chunk->end());
    chunk->resize(half);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at.chunk) + 1, std::move(upper));
    // With 128 slots half is 64: slot 65 becomes slot 1 of the upper chunk, while slot 64 stays as
    // the end of the lower one.
    if (at.slot > half) {
      at.chunk += 1;
      at.slot -= half;
    }
    // Inserting into chunks_ may have moved the chunks, so the old pointer cannot be used.
    chunk = &chunks_[at.chunk];
  }
  chunk->insert(chunk->begin() + static_cast<std::ptrdiff_t>(at.slot), Slot{start, node});
}

RecordingBlockIndex::Position RecordingBlockIndex::locate(const GTimeVal &start, gconstpointer data) const {
  // Equal starts can run on into the next chunk, so the walk continues there from slot 0.
  for (Position at = lower_bound(start); at.chunk < chunks_.size(); at = {at.chunk + 1, 0}) {
    const Chunk &chunk = chunks_[at.chunk];
    for (; at.slot < chunk.size(); ++at.slot) {
      const Slot &s = chunk[at.slot];
      if (!same(s.start, start)) return {chunks_.size(), 0};
      // Reads through the node, so listed nodes must still be allocated during a search.
      if (s.node->data == data) return at;
    }
  }
  return {chunks_.size(), 0};
}

GList *RecordingBlockIndex::find(const GTimeVal &start, gconstpointer data) const {
  const Position at = locate(start, data);
  return at.chunk < chunks_.size() ? chunks_[at.chunk][at.slot].node : nullptr;
}

void RecordingBlockIndex::erase(Position at) {
  Chunk &chunk = chunks_[at.chunk];
  chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(at.slot));
  // Dropping an emptied chunk keeps back() valid for the searches.
  if (chunk.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(at.chunk));
  --size_;
}

bool RecordingBlockIndex::remove(const GTimeVal &start, GList *node) {
  const Position at = locate(start, node->data);
  if (at.chunk >= chunks_.size() || chunks_[at.chunk][at.slot].node != node) return false;
  erase(at);
  return true;
}

bool RecordingBlockIndex::remove_anywhere(GList *node) {
  for (gsize c = 0; c < chunks_.size(); ++c) {
    for (gsize i = 0; i < chunks_[c].size(); ++i) {
      if (chunks_[c][i].node != node) continue;
      // Erasing shifts later slots and perhaps chunks, so the scan ends here.
      erase({c, i});
      return true;
    }
  }
  return false;
}
