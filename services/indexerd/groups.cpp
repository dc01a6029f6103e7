// What a recording group answers for as a whole. Its members may lie on
// several storages; a player walks and converts times over all of them, so
// the group's start and stop are those of its whole span, not of its first
// member.
//
// A group's time line (the union of its blocks, with the recorded time
// before each interval) is kept per group on the D-Bus thread and brought
// up to date from the changes each store commits: blocks that arrive after
// the others, close, or go from the front (retention) cost a step each; the
// open blocks are added for each call as the line's live tail. Anything
// else reads the group again.
#include <algorithm>

#include "indexer.h"

namespace indexerd {

void Indexer::take_group_span(const std::string &group_id, RecordingRow *first) {
  bool any = false, open = false;
  Micros start = 0, stop = 0;
  for (auto &[sid, store] : stores_for("")) {
    Micros s = 0, e = 0;
    bool o = false;
    if (!store->group_span(group_id, &s, &e, &o)) continue;
    start = any ? std::min(start, s) : s;
    stop = any ? std::max(stop, e) : e;
    open = open || o;
    any = true;
  }
  if (!any) return;
  first->start = start;
  first->has_stop = !open;
  first->stop = stop;
}

void Indexer::Merged::add(Micros s, Micros e) {
  if (!starts.empty() && s <= ends.back()) {
    // Overlapping blocks of two member recordings count once.
    if (e > ends.back()) ends.back() = e;
    return;
  }
  prefix.push_back(starts.empty() ? base : prefix.back() + (ends.back() - starts.back()));
  starts.push_back(s);
  ends.push_back(e);
}

Micros Indexer::Merged::relative_of(Micros t) const {
  if (starts.empty() || t <= starts.front()) return 0;
  // The last interval starting at or before t.
  const size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), t) - starts.begin()) - 1;
  return prefix[k] - base + (std::min(t, ends[k]) - starts[k]);
}

Micros Indexer::Merged::utc_of(Micros r) const {
  if (starts.empty()) return 0;
  if (r <= 0) return starts.front();
  // The last interval whose recorded time begins at or before r.
  const Micros b = base;
  const size_t k = static_cast<size_t>(std::upper_bound(prefix.begin(), prefix.end(), r,
                                                        [b](Micros v, Micros p) { return v < p - b; }) -
                                       prefix.begin()) - 1;
  // Past the interval's end (a large offset): its end, without overflow.
  const Micros into = r - (prefix[k] - base);
  return into >= ends[k] - starts[k] ? ends[k] : starts[k] + into;
}

void Indexer::Line::build(const std::string &group_id, const std::vector<std::shared_ptr<Store>> &stores) {
  *this = Line();
  for (const auto &store : stores) {
    guint64 seen = 0;
    for (const Store::LineBlock &b : store->group_line_blocks(group_id, &seen)) {
      if (b.closed) closed.push_back(Block{b.start, b.stop, store->id(), b.row});
      else open[{store->id(), b.row}] = b.start;
    }
    sources.push_back(Source{store->id(), seen});
  }
  std::stable_sort(closed.begin(), closed.end(), [](const Block &a, const Block &b) { return a.start < b.start; });
  for (const Block &b : closed) merged.add(b.start, b.stop);
  valid = true;
}

bool Indexer::Line::add_closed(const Block &b) {
  if (!closed.empty() && b.start < closed.back().start) return false;
  closed.push_back(b);
  merged.add(b.start, b.stop);
  return true;
}

// Retention takes the oldest block: the line loses its front.
bool Indexer::Line::remove_first(guint64 store, gint64 row) {
  if (closed.empty() || closed.front().store != store || closed.front().row != row) return false;
  const Block b = closed.front();
  if (closed.size() == 1) {
    closed.clear();
    merged = Merged();
    return true;
  }
  // Only when no other block reaches into it is its part of the line its own.
  const Micros next = closed[1].start;
  if (next < b.stop) return false;
  closed.pop_front();
  if (next > b.stop) {
    // The first interval was this block alone.
    merged.starts.pop_front();
    merged.ends.pop_front();
    merged.prefix.pop_front();
    merged.base = merged.prefix.front();
  } else {
    // The next block began where it stopped: the first interval now does.
    merged.base += next - b.start;
    merged.starts.front() = next;
    merged.prefix.front() = merged.base;
  }
  return true;
}

bool Indexer::Line::apply(guint64 store, const BlockChange &c) {
  using Kind = BlockChange::Kind;
  const std::pair<guint64, gint64> key{store, c.row};
  switch (c.kind) {
    case Kind::kOpened:
      open[key] = c.start;
      return true;
    case Kind::kAdded:
      return add_closed(Block{c.start, c.stop, store, c.row});
    case Kind::kClosed:
      // Only a block known to be open; a second stop reads the group again.
      return open.erase(key) == 1 && add_closed(Block{c.start, c.stop, store, c.row});
    case Kind::kStarted: {
      auto it = open.find(key);
      if (it == open.end()) return false;
      it->second = c.start;
      return true;
    }
    case Kind::kGone:
      return open.erase(key) == 1 || remove_first(store, c.row);
    case Kind::kGroupReset:
    case Kind::kAllReset:
      break;
  }
  return false;
}

void Indexer::Line::add_tail(Micros now) {
  if (open.empty()) return;
  std::vector<Micros> starts;
  for (const auto &[key, start] : open) starts.push_back(start);
  std::sort(starts.begin(), starts.end());
  if (!closed.empty() && starts.front() < closed.back().start) {
    // An open block before a closed one: the whole line for this call.
    std::vector<std::pair<Micros, Micros>> all;
    for (const Block &b : closed) all.emplace_back(b.start, b.stop);
    for (Micros s : starts) all.emplace_back(s, std::max(s, now));
    std::sort(all.begin(), all.end());
    scratch = Merged();
    for (const auto &[s, e] : all) scratch.add(s, e);
    use_scratch = true;
    return;
  }
  tail_had_last = !merged.starts.empty();
  tail_saved_end = tail_had_last ? merged.ends.back() : 0;
  const size_t before = merged.starts.size();
  for (Micros s : starts) merged.add(s, std::max(s, now));
  tail_added = merged.starts.size() - before;
}

void Indexer::Line::drop_tail() {
  if (use_scratch) {
    use_scratch = false;
    scratch = Merged();
    return;
  }
  for (; tail_added > 0; --tail_added) {
    merged.starts.pop_back();
    merged.ends.pop_back();
    merged.prefix.pop_back();
  }
  if (tail_had_last) merged.ends.back() = tail_saved_end;
  tail_had_last = false;
  if (merged.starts.empty()) merged = Merged();
}

const Indexer::Line *Indexer::group_line(const std::string &group_id) {
  std::vector<std::shared_ptr<Store>> stores;
  for (auto &[sid, store] : stores_for(""))
    if (store->has_group(group_id)) stores.push_back(store);
  if (stores.empty()) return nullptr;
  if (lines_.size() > 256 && lines_.count(group_id) == 0) lines_.clear();
  Line &line = lines_[group_id];
  line.drop_tail();
  // The same stores as last time, each with the changes it committed since.
  bool current = line.valid && line.sources.size() == stores.size();
  for (size_t i = 0; current && i < stores.size(); ++i) current = line.sources[i].store == stores[i]->id();
  for (size_t i = 0; current && i < stores.size(); ++i) {
    std::vector<BlockChange> changes;
    current = stores[i]->changes_since(&line.sources[i].seen, &changes);
    for (const BlockChange &c : changes) {
      if (!current) break;
      if (c.kind == BlockChange::Kind::kAllReset || c.group == group_id) current = line.apply(stores[i]->id(), c);
    }
  }
  if (!current) line.build(group_id, stores);
  line.add_tail(now_micros());
  return &line;
}

}  // namespace indexerd
