// recindexer: the command-line front end. Shared pieces of the subcommands.
// Built only against the library's installed headers and GLib/GIO.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "recindexer.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tool {

enum ExitStatus { kOk = 0, kFailed = 1, kUsage = 2 };

// ---- Output ----

// A table printed with aligned columns, or as a JSON array of objects.
class Table {
 public:
  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  size_t size() const { return rows_.size(); }
  std::string text() const;
  std::string json() const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
};

std::string json_string(const std::string &s);
std::string human_size(guint64 bytes);
// Local time with its offset, "2026-12-23 17:05:00+01:00"; "-" when invalid.
std::string local_time(const GTimeVal &t);
std::string iso_time(const GTimeVal &t);
bool valid(const GTimeVal &t);
gint64 to_us(const GTimeVal &t);
GTimeVal from_us(gint64 us);
// ISO 8601 text, or "now"; false when it does not parse.
bool parse_time(const char *text, GTimeVal *out);

// ---- Disk layout of a storage ----

struct DiskBlock {
  std::string id;
  std::string dir;   // absolute hour directory
  std::string hour;  // its name
  bool has_xml = false, has_mkv = false;
  guint64 xml_size = 0, mkv_size = 0;
  bool parsed = false;
  std::string token, recording_token, status;
  GTimeVal start{-1, -1}, stop{-1, -1};
};

struct DiskRecording {
  std::string id;
  std::string dir;       // absolute recording directory
  std::string relative;  // below the storage path: YYYYMMDD/HH/<id>
  bool has_metafile = false;
  bool parsed = false;
  std::string token, group, source;
  GTimeVal start{-1, -1}, stop{-1, -1};
  std::vector<DiskBlock> blocks;  // ordered by identifier (start)
  guint64 bytes() const;
};

struct DiskScan {
  std::vector<DiskRecording> recordings;
  std::vector<std::string> temporary_files;  // absolute
  std::vector<std::string> strays;           // files or directories outside the layout
};

DiskScan scan_storage(const std::string &path);
// The StartTime of a recording or block metafile; false when it has none.
bool metafile_start_time(const std::string &file, GTimeVal *start);
// The earliest StartTime of the block metafiles in a recording directory.
bool first_block_start(const std::string &recording_dir, GTimeVal *start);

// ---- Services on the bus ----

struct StorageInfo {
  std::string id, path;
  std::string available, removed, full, locked, read_only;
  guint64 free_bytes = 0, total_bytes = 0;
  guint32 users = 0;
};

// The storages that the storage service lists; false when it does not answer.
bool list_storages(std::vector<StorageInfo> *out, std::string *error);
bool name_has_owner(const char *name);

// Starts the library and waits (up to timeout_ms) until it knows every
// available storage of the storage service. false with *error.
bool library_start(std::string *error, guint timeout_ms = 8000);
void library_stop();
// Iterates the default main context until pred() or the deadline.
bool iterate_until(const std::function<bool()> &pred, guint timeout_ms);

// The indexed blocks of a recording (or the group, when group is set), in
// order: identifier, recording, times, media file name without extension.
struct IndexedBlock {
  std::string id, recording, filename;
  GTimeVal start{-1, -1}, stop{-1, -1};
};
// from: where to start when the recording's own start finds no block (an
// index whose start time lags behind its first block); may be invalid.
bool indexed_blocks(RecordingEntry *entry, std::vector<IndexedBlock> *out, GTimeVal from = {-1, -1});

// Emits StopRecording for recording_id as the owner of the control name.
bool send_stop_recording(const char *recording_id, std::string *error);

// ---- Verification ----

struct Finding {
  std::string kind;  // missing-media, missing-metafile, unindexed-metafile, ...
  std::string path;
  std::string detail;
};

struct VerifyOptions {
  bool check_index = true;
};

std::vector<Finding> verify_storage(const std::string &path, const VerifyOptions &options, std::string *note);

// ---- Subcommands ----

int cmd_demo(int argc, char **argv);
int cmd_ls(int argc, char **argv);
int cmd_show(int argc, char **argv);
int cmd_size(int argc, char **argv);
int cmd_verify(int argc, char **argv);
int cmd_stop(int argc, char **argv);
int cmd_status(int argc, char **argv);

// Parses a subcommand's options; prints the error (or help) itself and sets
// *status when the command should end.
bool parse_options(const char *command, const char *parameter, const char *summary, GOptionEntry *entries,
                   int *argc, char ***argv, int *status);

}  // namespace tool

G_GNUC_END_IGNORE_DEPRECATIONS
