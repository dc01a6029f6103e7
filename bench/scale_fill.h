// A storage of the indexer service at a recorder's scale, for benchmarks.
//
//   ScaleStorage s;
//   if (!recbench::scale_fill({100000, true, "disk1"}, dir + "/state", dir + "/disk1", &s, &error)) ...
//   // --state-dir s.state_dir --storage s.storage_id=s.storage_path: the service
//   // opens the database as it was left (no rebuild); s.recordings says what is in it.
//
// Eight recordings share the blocks: four plain ones side by side, and two
// groups of two members each ("grpA<blocks>", "grpB<blocks>": names differ
// per size, so one service may index several sizes), the members of a group
// one after the other; the second member of the second group is still
// running (no stop, its last block open). Blocks last a minute. The database
// is made once per size with the service's own Store, exactly as a rebuild
// from the files would make it, and kept in the cache (RECBENCH_SCALE_CACHE,
// or the build's bench/scale-cache); each call copies it. With files, the
// storage also holds the day/hour directories with every metafile and a
// small media file, hard links of the cached tree (delete freely, never
// write into them). scale_sizes(): the sizes to run, RECBENCH_SCALE_SIZES
// ("10000,100000"), 10 000 alone when unset.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace recbench {

struct ScaleOptions {
  gint64 blocks = 10000;
  bool files = false;  // the storage's metafiles and media files too
  std::string storage_id = "disk1";  // names the database in the state directory
};

struct ScaleRecording {
  std::string id, group, base_path;  // group empty for a plain recording
  gint64 first_block = 0, blocks = 0;  // its blocks: first_block.. of the whole fill
  gint64 start_us = 0, stop_us = 0;    // stop_us: its last block's stop (or its start while running)
  bool running = false;                // no stop; its last block open
};

struct ScaleStorage {
  std::string storage_id = "disk1";
  std::string state_dir;     // holds <storage_id>.db
  std::string storage_path;  // the storage's root, with its identity file
  gint64 blocks = 0;
  gint64 block_us = 0;  // every block's length
  std::vector<ScaleRecording> recordings;  // the four plain ones, then the members of grpA<blocks>, grpB<blocks>
};

// Fills state_dir and storage_path (created; an existing database there is
// replaced). False with *error when it cannot.
bool scale_fill(const ScaleOptions &options, const std::string &state_dir, const std::string &storage_path,
                ScaleStorage *out, std::string *error);

// The layout scale_fill makes for this many blocks, without making it.
ScaleStorage scale_layout(gint64 blocks);

// Block i of recording r: its identifier, path below the recording, start.
std::string scale_block_id(const ScaleStorage &s, const ScaleRecording &r, gint64 i);
std::string scale_block_path(const ScaleStorage &s, const ScaleRecording &r, gint64 i);
gint64 scale_block_start(const ScaleStorage &s, const ScaleRecording &r, gint64 i);

std::vector<gint64> scale_sizes();

}  // namespace recbench
