// Reading the recording and block metafiles of a storage: the ground truth
// from which a storage's index is rebuilt.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store.h"

namespace indexerd {

struct FoundRecording {
  RecordingRow recording;
  std::vector<BlockRow> blocks;
};

// Walks <recording_path>/<day>/<hour>/<recording>/ and calls found for each
// recording whose metafile reads, with its blocks (from their metafiles;
// sizes are those of the media file plus the metafile). Symbolic links are
// not followed. The count of recordings found.
size_t scan_storage(const std::string &recording_path, const std::function<void(FoundRecording &)> &found);

// Which blocks of a recording directory to read, by block identifier (the
// name of the metafile without ".xml"); empty: every one.
using BlockWanted = std::function<bool(const std::string &block_id)>;

// The recording directories below recording_path as scan_storage finds
// them, as base paths "<day>/<hour>/<recording>"; no metafile is read.
std::vector<std::string> recording_dirs(const std::string &recording_path);

// Reads one recording directory (a base path as above) as scan_storage
// does, reading only the block metafiles want() accepts; false when its
// metafile does not read or names another recording.
bool read_recording_dir(const std::string &recording_path, const std::string &base_path, const BlockWanted &want,
                        FoundRecording *out);

// Fills store, inside the caller's transaction and after clear(), from
// the metafiles below recording_path, as a rebuild does; the counts of
// what it found. False when a write failed.
bool index_metafiles(Store &store, const std::string &recording_path, size_t *recordings, size_t *blocks);

// Reads the metafile of one recording directory, which the caller has
// found to be reached through no symbolic link; false when it does not read
// or belongs to another recording.
bool read_recording_metafile(const std::string &dir, const std::string &recording_id, RecordingRow *out);

// Parses one recording metafile document; false when it does not read.
bool parse_recording_metafile(const std::string &text, RecordingRow *out);
// Parses one block metafile document.
bool parse_block_metafile(const std::string &text, std::string *recording_id, BlockRow *out);

}  // namespace indexerd
