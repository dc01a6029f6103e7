// recindexer: the command-line front end. Shared pieces of the subcommands.
// Built only against the library's installed headers and GLib/GIO.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "recindexer.h"

namespace tool {

enum ExitStatus { kOk = 0, kFailed = 1, kUsage = 2 };

// ---- Output ----

// Text for the terminal: valid UTF-8 as it is, each byte that is not UTF-8
// as the four characters \xNN.
std::string printable(const std::string &s);
// A JSON string. Valid UTF-8 passes unchanged except for a backslash, which
// is doubled; each byte that is not UTF-8 becomes the four characters \xNN.
// The decoded value thus reads back to the exact bytes: "\\" is a
// backslash, "\xNN" the byte NN.
std::string json_string(const std::string &s);

// One value of a table: its text for the terminal and its JSON.
struct Cell {
  std::string text, json;
  static Cell str(const std::string &s);
  // An empty text is a missing value: "-", null.
  static Cell optional(const std::string &s);
  // A count or a size: a number in JSON; human sets the text to a size in units.
  static Cell number(guint64 n, bool human = false);
  // Local time with its offset / ISO 8601 UTC; "-", null when invalid.
  static Cell time(const GTimeVal &t);
};

// A table printed with aligned columns, or as a JSON array of objects.
class Table {
 public:
  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  void add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  size_t size() const { return rows_.size(); }
  std::string text() const;
  std::string json() const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
};

std::string human_size(guint64 bytes);
// Local time with its offset, "2026-12-23 17:05:00+01:00"; "-" when invalid.
std::string local_time(const GTimeVal &t);
// ISO 8601 in UTC, "2026-12-23T16:05:00Z"; empty when invalid.
std::string iso_time(const GTimeVal &t);
bool valid(const GTimeVal &t);
gint64 to_us(const GTimeVal &t);
GTimeVal from_us(gint64 us);
// ISO 8601 text (UTC when it gives no offset; a space may stand for the T,
// so every time the tool prints reads back), or "now"; false when it does
// not parse.
bool parse_time(const char *text, GTimeVal *out);
// A recording, group or storage identifier as the services take them: not
// empty, at most 255 bytes of UTF-8 without control characters, no slash
// or backslash, not "." or "..".
bool valid_identifier(const char *text);

// ---- Disk layout of a storage ----

struct DiskBlock {
  std::string id;
  std::string dir;   // absolute hour directory
  std::string hour;  // its name
  bool has_xml = false, has_mkv = false;  // as regular files
  bool xml_odd = false, mkv_odd = false;  // a link or a special file there instead
  guint64 xml_size = 0, mkv_size = 0;
  bool parsed = false;
  std::string unread;  // why the metafile could not be read, if so
  std::string token, recording_token, status;
  GTimeVal start{-1, -1}, stop{-1, -1};
};

struct DiskRecording {
  std::string id;
  std::string dir;       // absolute recording directory
  std::string relative;  // below the storage path: YYYYMMDD/HH/<id>
  bool has_metafile = false;  // a regular file
  bool metafile_odd = false;  // a link or a special file in its place
  bool parsed = false;
  std::string unread;  // why the metafile could not be read, if so
  std::string token, group, source;
  GTimeVal start{-1, -1}, stop{-1, -1};
  std::vector<DiskBlock> blocks;  // ordered by identifier (start)
  guint64 bytes() const;
};

struct DiskScan {
  bool opened = false;  // the storage path opened as a directory
  std::string error;    // why not
  bool identity = false;  // the indexer's identity file is at the top
  bool layout = false;    // a day directory (YYYYMMDD) is at the top
  std::vector<DiskRecording> recordings;
  std::vector<std::string> temporary_files;  // absolute, regular files
  std::vector<std::string> strays;           // files or directories outside the layout
  std::vector<std::pair<std::string, std::string>> links;     // symbolic link, its target
  std::vector<std::pair<std::string, std::string>> specials;  // FIFO, device...: path, what
  // A directory that the indexer or the library has laid out as a storage.
  bool is_storage() const { return identity || layout; }
};

// Walks a storage without following any link below path.
DiskScan scan_storage(const std::string &path);
// The earliest StartTime of the block metafiles in a recording directory.
bool first_block_start(const std::string &recording_dir, GTimeVal *start);
// Unlinks a temporary file that a scan of root found, through directory
// descriptors opened from root without following a link; false with *error.
bool remove_temporary_file(const std::string &root, const std::string &path, std::string *error);

// ---- Services on the bus ----

// Every call to a service has this deadline: a service that does not answer
// within it is reported as such.
constexpr gint kCallTimeoutMs = 2000;
// A rebuild of a storage's index takes longer than a question.
constexpr gint kReindexTimeoutMs = 120000;

// How a call to a service ended.
enum class Reach { kAnswered, kNoOwner, kNoAnswer, kError };

struct CallOutcome {
  Reach reach = Reach::kError;
  std::string error_name;  // the D-Bus error name, for kError
  std::string message;     // for the user: "no indexer on the bus", ...
};

struct ServiceName {
  const char *bus_name;
  const char *label;  // "indexer", "storage service"
};
extern const ServiceName kIndexer;
extern const ServiceName kStorageService;

// A method call with a deadline; nullptr with *outcome on failure.
GVariant *call_service(const ServiceName &service, const char *path, const char *interface, const char *method,
                       GVariant *args, const GVariantType *reply_type, gint timeout_ms, CallOutcome *outcome);

// The indexer's Sync: returns once the indexer has applied every event it
// received before the call. false with *error when it is not on the bus or
// does not answer. An indexer without Sync answers all the same; *note
// then says that the index may lag behind.
bool indexer_sync(std::string *error, std::string *note = nullptr);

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
  bool check_index = true;  // the library is started and the indexer has synced
};

std::vector<Finding> verify_storage(const DiskScan &scan, const VerifyOptions &options);

// ---- Subcommands ----

int cmd_demo(int argc, char **argv);
int cmd_export(int argc, char **argv);
int cmd_ls(int argc, char **argv);
int cmd_show(int argc, char **argv);
int cmd_size(int argc, char **argv);
int cmd_verify(int argc, char **argv);
int cmd_stop(int argc, char **argv);
int cmd_status(int argc, char **argv);
// The site index in PostgreSQL (tools/site.cpp).
int cmd_site(int argc, char **argv);

// Parses a subcommand's options; prints the error (or help) itself and sets
// *status when the command should end.
bool parse_options(const char *command, const char *parameter, const char *summary, GOptionEntry *entries,
                   int *argc, char ***argv, int *status);

}  // namespace tool
