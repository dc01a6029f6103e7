// Clip export's engine: the blocks of a time range of a recording or group,
// and one Matroska file of their media without re-encoding. Used by the
// export command and its benchmark.
#pragma once

#include <string>
#include <vector>

#include "tool.h"

namespace tool {

// A part of a range without recording, UTC microseconds.
struct Gap {
  gint64 from_us, to_us;
};

// What a range needs: the blocks in time order and the parts of the range
// that no block covers.
struct ClipPlan {
  std::vector<IndexedBlock> blocks;
  std::vector<Gap> gaps;
};

// What was written: the blocks that gave packets, the UTC of the first
// packet, the output's duration and its frames.
struct ClipOutcome {
  std::vector<IndexedBlock> used;
  gint64 origin_ns = 0, duration_ns = 0;
  guint64 frames = 0;
};

// The blocks of entry (a recording or a group) that lie in from..to, found
// with the library's block iterator.
ClipPlan plan_clip(RecordingEntry *entry, const GTimeVal &from, const GTimeVal &to);

// Writes the packets of the plan's blocks from the key frame at or before
// from up to to into out, under a temporary name beside it that is renamed
// at the end and removed on failure. A block that the entry no longer knows
// or whose file is gone ends it. A progress bar goes to stderr when that
// is a terminal. GStreamer must be initialised. false with *error.
bool write_clip(RecordingEntry *entry, const ClipPlan &plan, const GTimeVal &from, const GTimeVal &to,
                const std::string &out, ClipOutcome *outcome, std::string *error);

// Makes a write_clip() under way fail ("interrupted") at its next check,
// a tenth of a second at most; from any thread, or a signal handler.
void cancel_clip();

}  // namespace tool
