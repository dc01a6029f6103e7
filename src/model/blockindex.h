// The index of a recording's block list by start time: for each listed
// block its start time and its node, sorted the way the list is (start
// time, then list order among equal starts). It lets a block that arrives
// out of order find its place, and a removal find its node, in
// logarithmic time, while the GList stays what callers and iterators walk.
//
// Slots are kept in chunks of at most kChunkSlots, each a sorted array, so
// that an insertion moves at most one chunk's slots. Not thread-safe: the
// entry's mutex guards it together with the list.
#pragma once

#include <glib.h>

#include <vector>

struct RecordingBlockIndex {
  // The first node whose start is at or after start, or NULL when every
  // listed block starts earlier: a block with this start goes before it.
  GList *first_at_or_after(const GTimeVal &start) const;

  // Records node, just linked into the list before the node that
  // first_at_or_after(start) gave (or at the end for NULL).
  void insert(const GTimeVal &start, GList *node);

  // The node of data (a listed block that started at start), or NULL.
  GList *find(const GTimeVal &start, gconstpointer data) const;

  // Forgets node (listed with start); FALSE when it is not in the index.
  bool remove(const GTimeVal &start, GList *node);

  // Forgets node wherever it is, looking at every slot: for a node whose
  // block's start no longer matches its slot. FALSE when it is not there.
  bool remove_anywhere(GList *node);

  gsize size() const { return size_; }

 private:
  struct Slot {
    GTimeVal start;
    GList *node;
  };
  using Chunk = std::vector<Slot>;
  struct Position {
    gsize chunk;
    gsize slot;
  };
  static constexpr gsize kChunkSlots = 128;

  // The first slot with a start at or after start (chunk == chunks_.size()
  // when none).
  Position lower_bound(const GTimeVal &start) const;
  // The slot of node among those starting at start, or chunk ==
  // chunks_.size().
  Position locate(const GTimeVal &start, gconstpointer data) const;
  void erase(Position at);

  std::vector<Chunk> chunks_;
  gsize size_ = 0;
};
