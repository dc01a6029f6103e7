// What the metafiles of a storage say, read here on their own (not with the
// indexer service's code), and how the index that the service answers on
// its Db interface differs from that.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "support/indexerd_daemon.h"

namespace rectest {

struct MetafileBlock {
  std::string id;
  std::string path;         // "<block directory>/<id>", below its recording's directory
  std::string start, stop;  // ISO 8601 texts as the service answers them; stop empty while open
  gint64 size = 0;          // once closed, media file and metafile together (as the recorder counts), else 0
};

struct MetafileRecording {
  std::string id, base_path;  // base_path below the recording path
  std::string start, stop;
  std::string group, source, trigger_name, event_name, trigger_type;
  std::vector<MetafileBlock> blocks;  // by start
};

// Every recording directory below recording_path with its recording.xml
// and block metafiles, by identifier. A metafile that does not read as a
// complete document of its kind goes to *unreadable (when given).
std::vector<MetafileRecording> read_metafiles(const std::string &recording_path,
                                              std::vector<std::string> *unreadable = nullptr);

// How the index of storage_id, as the daemon answers it, differs from
// recordings, one line per difference: every recording with each of its
// fields, its blocks over all time, and every group's blocks and first
// recording (with the stop of the group's whole span) must be answered
// exactly so, with nothing more.
std::vector<std::string> index_differences(IndexerdDaemon &daemon, const std::string &storage_id,
                                           const std::vector<MetafileRecording> &recordings);

}  // namespace rectest
