// The subcommands other than demo, and the dispatch.
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "tool.h"

namespace tool {
namespace {

// Both forms already end in a newline, which is why this uses fputs and adds nothing.
void print_table(const Table &t, bool json) { fputs((json ? t.json() : t.text()).c_str(), stdout); }

// The storages to look at: --path ID=DIR pairs, else the storage service's.
// false with *status: kUsage for a malformed pair or identifier, kFailed
// when the storage service does not answer or lists no such storage.
bool storages_for(gchar **paths, const char *only, std::vector<StorageInfo> *out, std::string *error, int *status) {
  *status = kUsage;
  if (only != nullptr && !valid_identifier(only)) {
    *error = std::string("“") + printable(only) + "” is not a storage identifier";
    return false;
  }
  if (paths != nullptr && paths[0] != nullptr) {
    for (gchar **p = paths; *p; ++p) {
      const char *eq = strchr(*p, '=');
      StorageInfo s;
      if (eq != nullptr) s.id = std::string(*p, eq - *p);
      if (eq == nullptr || eq[1] == '\0' || !valid_identifier(s.id.c_str())) {
        *error = std::string("--path wants ID=DIR, not “") + printable(*p) + "”";
        return false;
      }
      s.path = eq + 1;
      if (only == nullptr || s.id == only) out->push_back(s);
    }
    return true;
  }
  *status = kFailed;
  std::vector<StorageInfo> all;
  if (!list_storages(&all, error)) return false;
  for (const StorageInfo &s : all)
    if (only == nullptr || s.id == only) out->push_back(s);
  if (only != nullptr && out->empty()) {
    *error = std::string("no storage “") + only + "”";
    return false;
  }
  return true;
}

// Starts the library once the indexer has answered a Sync: a service that
// is not there or hangs is said so at once. false after printing why.
bool start_with_indexer(const char *command) {
  std::string error;
  if (!indexer_sync(&error) || !library_start(&error)) {
    g_printerr("recindexer %s: %s\n", command, error.c_str());
    return false;
  }
  return true;
}

// After a look-up found nothing: whether the indexer can still be asked.
// Prints why not and returns false.
bool indexer_still_answers(const char *command) {
  std::string error;
  if (indexer_sync(&error)) return true;
  g_printerr("recindexer %s: %s\n", command, error.c_str());
  return false;
}

}  // namespace

int cmd_ls(int argc, char **argv) {
  g_autofree gchar *storage = nullptr;
  g_auto(GStrv) paths = nullptr;
  gboolean json = FALSE;
  GOptionEntry entries[] = {
      {"storage", 's', 0, G_OPTION_ARG_STRING, &storage, "Only the storage ID", "ID"},
      {"path", 'p', 0, G_OPTION_ARG_FILENAME_ARRAY, &paths,
       "Read storage ID in directory DIR instead of asking the storage service (repeatable)", "ID=DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json,
       "Print JSON: numbers as numbers, a missing value as null, times in ISO 8601 UTC; in texts a byte that is "
       "not UTF-8 is written \\xNN and a backslash is doubled",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("ls", nullptr,
                     "Lists the recordings on the storages, as their metafiles describe them.\n"
                     "Exit status 1 when a storage cannot be read, 2 for a usage error.",
                     entries, &argc, &argv, &status))
    return status;
  if (argc > 1) {
    g_printerr("recindexer ls: unexpected argument “%s”\n", printable(argv[1]).c_str());
    return kUsage;
  }
  std::vector<StorageInfo> storages;
  std::string error;
  if (!storages_for(paths, storage, &storages, &error, &status)) {
    g_printerr("recindexer ls: %s\n", error.c_str());
    return status;
  }
  Table t({"recording", "group", "storage", "start", "stop", "blocks", "bytes"});
  int rc = kOk;
  for (const StorageInfo &s : storages) {
    const DiskScan scan = scan_storage(s.path);
    if (!scan.opened) {
      g_printerr("recindexer ls: storage %s: %s\n", printable(s.id).c_str(), printable(scan.error).c_str());
      rc = kFailed;
      continue;
    }
    for (const DiskRecording &r : scan.recordings)
      t.add({Cell::str(r.id), Cell::optional(r.group), Cell::str(s.id), Cell::time(r.start), Cell::time(r.stop),
             Cell::number(r.blocks.size()), Cell::number(r.bytes(), !json)});
  }
  print_table(t, json);
  return rc;
}

int cmd_show(int argc, char **argv) {
  g_autofree gchar *group = nullptr;
  gboolean json = FALSE;
  GOptionEntry entries[] = {
      {"group", 'g', 0, G_OPTION_ARG_STRING, &group, "Show the recording group GROUP", "GROUP"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON (as ls --json)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("show", "RECORDING|--group GROUP",
                     "Shows the blocks of a recording or a recording group as the indexer knows them,\n"
                     "times in local time with their offset (in ISO 8601 UTC with --json).\n"
                     "Exit status 1 when it is not known or the indexer is not there or does not answer.",
                     entries, &argc, &argv, &status))
    return status;
  if ((group == nullptr) == (argc != 2)) {
    g_printerr("recindexer show: give one RECORDING or --group GROUP\n");
    return kUsage;
  }
  const char *wanted = group ? group : argv[1];
  if (!valid_identifier(wanted)) {
    g_printerr("recindexer show: “%s” is not an identifier\n", printable(wanted).c_str());
    return kUsage;
  }
  if (!start_with_indexer("show")) return kFailed;
  RecordingEntry *entry = group ? rec_indexer_get_recording_group(group, nullptr)
                                : rec_indexer_get_recording(argv[1], nullptr);
  int rc = kOk;
  if (entry == nullptr) {
    if (indexer_still_answers("show"))
      g_printerr("recindexer show: %s “%s” is not known to the indexer\n", group ? "group" : "recording",
                 printable(wanted).c_str());
    rc = kFailed;
  } else {
    std::vector<IndexedBlock> blocks;
    indexed_blocks(entry, &blocks);
    Table t({"block", "recording", "start", "stop", "size"});
    for (const IndexedBlock &b : blocks) {
      guint64 size = 0;
      for (const char *ext : {".mkv", ".xml"}) {
        GStatBuf st;
        if (!b.filename.empty() && g_lstat((b.filename + ext).c_str(), &st) == 0 && S_ISREG(st.st_mode))
          size += st.st_size;
      }
      t.add({Cell::str(b.id), Cell::str(b.recording), Cell::time(b.start), Cell::time(b.stop),
             Cell::number(size, !json)});
    }
    print_table(t, json);
    g_object_unref(entry);
  }
  library_stop();
  return rc;
}

int cmd_size(int argc, char **argv) {
  gboolean json = FALSE;
  GOptionEntry entries[] = {{"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON (as ls --json)", nullptr},
                            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("size", "RECORDING FROM TO",
                     "Asks the indexer for the estimated size of a recording between two times:\n"
                     "ISO 8601 (e.g. 2026-12-23T10:00:00Z, UTC when no offset is given; a space may\n"
                     "stand for the T, so the times that the tables print read back), or “now”.",
                     entries, &argc, &argv, &status))
    return status;
  GTimeVal from, to;
  if (argc != 4 || !parse_time(argv[2], &from) || !parse_time(argv[3], &to)) {
    g_printerr("recindexer size: give RECORDING FROM TO, the times in ISO 8601\n");
    return kUsage;
  }
  if (!valid_identifier(argv[1])) {
    g_printerr("recindexer size: “%s” is not a recording identifier\n", printable(argv[1]).c_str());
    return kUsage;
  }
  if (!start_with_indexer("size")) return kFailed;
  int rc = kOk;
  RecordingEntry *entry = rec_indexer_get_recording(argv[1], nullptr);
  gint64 size = -1;
  if (entry == nullptr) {
    if (indexer_still_answers("size"))
      g_printerr("recindexer size: recording “%s” is not known to the indexer\n", argv[1]);
    rc = kFailed;
  } else {
    g_autofree gchar *storage = nullptr;
    g_object_get(entry, "storage_id", &storage, nullptr);
    if (!rec_indexer_get_recording_estimated_size_by_range(storage, argv[1], &from, &to, &size) || size < 0) {
      if (indexer_still_answers("size")) g_printerr("recindexer size: the indexer could not say\n");
      rc = kFailed;
    } else if (json) {
      printf("{\"recording\": %s, \"from\": %s, \"to\": %s, \"bytes\": %" G_GINT64_FORMAT "}\n",
             json_string(argv[1]).c_str(), json_string(iso_time(from)).c_str(), json_string(iso_time(to)).c_str(),
             size);
    } else {
      printf("%s (%" G_GINT64_FORMAT " bytes)\n", human_size(static_cast<guint64>(size)).c_str(), size);
    }
    g_object_unref(entry);
  }
  library_stop();
  return rc;
}

namespace {

// The storage to reindex: the one given, else the one that the storage
// service lists at path. Its listed path must be path. false with *status.
bool repair_target(const char *given, const std::string &path, std::string *id, int *status) {
  std::vector<StorageInfo> all;
  std::string error;
  const bool listed = list_storages(&all, &error);
  for (const StorageInfo &s : all) {
    g_autofree gchar *canon = g_canonicalize_filename(s.path.c_str(), nullptr);
    if (given != nullptr && s.id == given && path != canon) {
      g_printerr("recindexer verify: storage %s is at %s, not %s\n", given, printable(s.path).c_str(),
                 printable(path).c_str());
      *status = kUsage;
      return false;
    }
    if (given == nullptr && path == canon) *id = s.id;
  }
  if (given != nullptr) {
    *id = given;
    return true;
  }
  if (id->empty()) {
    if (listed)
      g_printerr("recindexer verify: --repair needs --storage ID (the storage service lists no storage at %s)\n",
                 printable(path).c_str());
    else
      g_printerr("recindexer verify: --repair needs --storage ID: %s\n", error.c_str());
    *status = listed ? kUsage : kFailed;
    return false;
  }
  return true;
}

// Has the indexer rebuild the storage's index from its metafiles.
bool reindex(const std::string &id) {
  CallOutcome outcome;
  g_autoptr(GVariant) r = call_service(kIndexer, "/com/quor/Indexer/Db", "com.quor.Indexer.Db", "Reindex",
                                       g_variant_new("(s)", id.c_str()), nullptr, kReindexTimeoutMs, &outcome);
  if (r != nullptr) {
    g_print("reindexed %s\n", id.c_str());
    return true;
  }
  if (outcome.error_name == "org.freedesktop.DBus.Error.UnknownMethod")
    g_printerr("recindexer verify: reindex of %s failed: this indexer service cannot reindex while it runs; "
               "restart it with --reindex %s\n", id.c_str(), id.c_str());
  else if (outcome.error_name == "com.quor.Indexer.Error.NotFound")
    g_printerr("recindexer verify: reindex of %s failed: the indexer does not know the storage (%s)\n", id.c_str(),
               outcome.message.c_str());
  else
    g_printerr("recindexer verify: reindex of %s failed: %s\n", id.c_str(), outcome.message.c_str());
  return false;
}

void print_findings(const std::string &path, const std::vector<Finding> &findings, const std::string &note,
                    bool json) {
  if (json) {
    printf("{\"storage\": %s, \"count\": %zu, \"findings\": [", json_string(path).c_str(), findings.size());
    for (size_t i = 0; i < findings.size(); ++i)
      printf("%s\n  {\"kind\": %s, \"path\": %s, \"detail\": %s}", i ? "," : "", json_string(findings[i].kind).c_str(),
             json_string(findings[i].path).c_str(), json_string(findings[i].detail).c_str());
    printf("%s], \"note\": %s}\n", findings.empty() ? "" : "\n", note.empty() ? "null" : json_string(note).c_str());
  } else {
    for (const Finding &f : findings)
      printf("%-20s %s: %s\n", f.kind.c_str(), printable(f.path).c_str(), printable(f.detail).c_str());
    if (!note.empty()) printf("note: %s\n", note.c_str());
    printf("%s: %zu finding%s\n", printable(path).c_str(), findings.size(), findings.size() == 1 ? "" : "s");
  }
}

}  // namespace

int cmd_verify(int argc, char **argv) {
  gboolean json = FALSE, repair = FALSE, offline = FALSE;
  g_autofree gchar *storage_id = nullptr;
  GOptionEntry entries[] = {
      {"repair", 0, 0, G_OPTION_ARG_NONE, &repair,
       "Remove leftover temporary files and have the indexer rebuild the storage's index from its metafiles",
       nullptr},
      {"storage", 's', 0, G_OPTION_ARG_STRING, &storage_id,
       "The storage's identifier, for --repair (default: the one the storage service lists at STORAGE_PATH)", "ID"},
      {"offline", 0, 0, G_OPTION_ARG_NONE, &offline, "Check the files only, not the index", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON (as ls --json)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("verify", "STORAGE_PATH",
                     "Checks a storage against the index and itself: metafiles parse and match the\n"
                     "layout of their identifiers and times, every indexed block has its media file\n"
                     "and metafile and every metafile is indexed, stop times follow start times, no\n"
                     "temporary files are left, sizes agree, no symbolic link or special file is in\n"
                     "the layout (none is followed). The indexer is asked to catch up (Sync) first.\n"
                     "Exit status 1 on any finding, for a directory that is no storage (neither a\n"
                     "recording layout nor the indexer's identity file), when the indexer is not on\n"
                     "the bus or does not answer, or when the repair fails; 2 for a usage error.",
                     entries, &argc, &argv, &status))
    return status;
  if (argc != 2) {
    g_printerr("recindexer verify: give one STORAGE_PATH\n");
    return kUsage;
  }
  if (storage_id != nullptr && !valid_identifier(storage_id)) {
    g_printerr("recindexer verify: “%s” is not a storage identifier\n", printable(storage_id).c_str());
    return kUsage;
  }
  if (!g_file_test(argv[1], G_FILE_TEST_IS_DIR)) {
    g_printerr("recindexer verify: %s is not a directory\n", printable(argv[1]).c_str());
    return kFailed;
  }
  g_autofree gchar *canonical = g_canonicalize_filename(argv[1], nullptr);
  const std::string path = canonical;
  DiskScan scan = scan_storage(path);
  if (!scan.opened) {
    g_printerr("recindexer verify: %s\n", printable(scan.error).c_str());
    return kFailed;
  }
  if (!scan.is_storage()) {
    g_printerr("recindexer verify: %s is no storage: it holds no recording layout (YYYYMMDD/HH/…) and no "
               ".recindexer-identity\n", printable(path).c_str());
    return kFailed;
  }
  std::string reindex_id;
  if (repair && !offline && !repair_target(storage_id, path, &reindex_id, &status)) return status;

  VerifyOptions options;
  options.check_index = !offline;
  std::string note, error;
  // The index is compared once the indexer has applied what it received.
  if (options.check_index && (!indexer_sync(&error, &note) || !library_start(&error))) {
    g_printerr("recindexer verify: %s (--offline checks the files alone)\n", error.c_str());
    return kFailed;
  }
  std::vector<Finding> findings = verify_storage(scan, options);
  int rc = kOk;
  if (repair) {
    for (const Finding &f : findings) {
      if (f.kind != "temporary-file") continue;
      std::string why;
      if (remove_temporary_file(path, f.path, &why))
        g_print("removed %s\n", printable(f.path).c_str());
      else
        g_printerr("recindexer verify: cannot remove %s: %s\n", printable(f.path).c_str(), why.c_str());
    }
    if (!reindex_id.empty() && !reindex(reindex_id)) rc = kFailed;
    scan = scan_storage(path);
    note.clear();
    if (options.check_index && !indexer_sync(&error, &note)) {
      g_printerr("recindexer verify: %s\n", error.c_str());
      library_stop();
      return kFailed;
    }
    findings = verify_storage(scan, options);
  }
  // Answers of an indexer that stopped answering half-way are not findings.
  if (options.check_index) {
    const bool answers = indexer_sync(&error);
    library_stop();
    if (!answers) {
      g_printerr("recindexer verify: %s: the index was not compared\n", error.c_str());
      return kFailed;
    }
  }
  print_findings(path, findings, note, json);
  return findings.empty() ? rc : kFailed;
}

int cmd_stop(int argc, char **argv) {
  GOptionEntry entries[] = {{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("stop", "RECORDING",
                     "Asks the recorder of a running recording to stop it: emits StopRecording as the\n"
                     "owner of com.quor.recording.RecordingControl.",
                     entries, &argc, &argv, &status))
    return status;
  if (argc != 2) {
    g_printerr("recindexer stop: give one RECORDING\n");
    return kUsage;
  }
  if (!valid_identifier(argv[1])) {
    g_printerr("recindexer stop: “%s” is not a recording identifier\n", printable(argv[1]).c_str());
    return kUsage;
  }
  std::string error;
  if (!send_stop_recording(argv[1], &error)) {
    g_printerr("recindexer stop: %s\n", error.c_str());
    return kFailed;
  }
  g_print("StopRecording sent for %s\n", argv[1]);
  return kOk;
}

int cmd_status(int argc, char **argv) {
  gboolean json = FALSE;
  GOptionEntry entries[] = {{"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON (as ls --json)", nullptr},
                            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("status", nullptr,
                     "Shows the storages (state, path, free space) and the indexer's state: running,\n"
                     "not running (not on the bus) or not answering (no reply within a deadline).\n"
                     "Exit status 1 unless both services are running and answer.",
                     entries, &argc, &argv, &status))
    return status;
  std::vector<StorageInfo> storages;
  std::string error;
  const bool have_storage = list_storages(&storages, &error);
  // The indexer's own handler answers Sync (the bus library alone would
  // answer a Ping), so a hung indexer does not pass for a running one.
  CallOutcome outcome;
  g_autoptr(GVariant) synced = call_service(kIndexer, "/com/quor/Indexer/Db", "com.quor.Indexer.Db", "Sync",
                                            nullptr, nullptr, kCallTimeoutMs, &outcome);
  const char *indexer = outcome.reach == Reach::kNoOwner    ? "not running"
                        : outcome.reach == Reach::kNoAnswer ? "not answering"
                                                            : "running";
  Table t({"storage", "state", "path", "free", "size", "users"});
  for (const StorageInfo &s : storages) {
    std::string state = g_ascii_strcasecmp(s.available.c_str(), "Yes") == 0 ? "available"
                        : s.available == "Exiting"                           ? "exiting"
                                                                             : "unavailable";
    if (s.removed == "Yes") state += ",removed";
    if (s.full == "Yes") state += ",full";
    if (s.locked == "Yes") state += ",locked";
    if (s.read_only == "Yes") state += ",read-only";
    t.add({Cell::str(s.id), Cell::str(state), Cell::str(s.path), Cell::number(s.free_bytes, !json),
           Cell::number(s.total_bytes, !json), Cell::number(s.users)});
  }
  if (json) {
    printf("{\"storage_service\": %s, \"storage_service_error\": %s, \"indexer\": %s, \"storages\": %s}\n",
           have_storage ? "true" : "false", have_storage ? "null" : json_string(error).c_str(),
           json_string(indexer).c_str(), t.json().c_str());
  } else {
    if (have_storage)
      fputs(t.text().c_str(), stdout);
    else
      printf("storage service: %s\n", error.c_str());
    if (outcome.reach == Reach::kNoOwner || outcome.reach == Reach::kNoAnswer)
      printf("indexer: %s: %s\n", indexer, outcome.message.c_str());
    else
      printf("indexer: running (com.quor.Indexer)\n");
  }
  return have_storage && outcome.reach != Reach::kNoOwner && outcome.reach != Reach::kNoAnswer ? kOk : kFailed;
}

}  // namespace tool

namespace {

// One row of the dispatch table. The function gets an argv whose first element is the command
// name, and returns the exit status.
struct Command {
  const char *name;
  int (*run)(int, char **);
  const char *summary;
};

const Command kCommands[] = {
    {"demo", tool::cmd_demo, "Run the whole system on this machine: services, a recorder and a player"},
    {"ls", tool::cmd_ls, "List the recordings on the storages"},
    {"show", tool::cmd_show, "Show the blocks of a recording or a recording group"},
    {"size", tool::cmd_size, "Estimated size of a recording between two times"},
    {"export", tool::cmd_export, "Write a time range of a recording or group into one video file"},
    {"verify", tool::cmd_verify, "Check a storage against the index and itself"},
    {"stop", tool::cmd_stop, "Ask the recorder of a recording to stop it"},
    {"status", tool::cmd_status, "The storages and the indexer's state"},
    {"site", tool::cmd_site, "Ask the site index: search, ls, show, size, status"},
};

void usage(FILE *out) {
  fprintf(out,
          "Usage:\n  recindexer COMMAND [OPTION…]\n\nCommands:\n");
  for (const Command &c : kCommands) fprintf(out, "  %-8s %s\n", c.name, c.summary);
  fprintf(out, "  %-8s %s\n", "help", "Show the help of a command");
  fprintf(out,
          "\nWith --json the output is valid JSON: counts and sizes are numbers, a missing value is\n"
          "null, times are ISO 8601 in UTC. In texts from the file system a byte that is not UTF-8\n"
          "is written as the four characters \\xNN and a backslash is doubled, so the bytes read back.\n"
          "Every time the tool prints is accepted as input; a time without an offset is UTC.\n"
          "Exit status: 0 success, 1 failure or finding, 2 usage error or invalid identifier.\n");
  fprintf(out, "\nOptions:\n  --version  Print the version and exit\n");
  fprintf(out, "\nUse “recindexer COMMAND --help” to get help on each command.\n");
}

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  if (argc < 2) {
    usage(stderr);
    return tool::kUsage;
  }
  const char *name = argv[1];
  if (!strcmp(name, "--version")) {
    printf("recindexer %s\n", RECINDEXER_VERSION);
    return tool::kOk;
  }
  if (!strcmp(name, "--help") || !strcmp(name, "-h") || !strcmp(name, "help")) {
    if (!strcmp(name, "help") && argc > 2) {
      for (const Command &c : kCommands)
        if (!strcmp(c.name, argv[2])) {
          char *help_argv[] = {const_cast<char *>(c.name), const_cast<char *>("--help"), nullptr};
          return c.run(2, help_argv);
        }
      fprintf(stderr, "recindexer: unknown command “%s”\n", argv[2]);
      return tool::kUsage;
    }
    usage(stdout);
    return tool::kOk;
  }
  for (const Command &c : kCommands)
    if (!strcmp(c.name, name)) return c.run(argc - 1, argv + 1);
  fprintf(stderr, "recindexer: unknown command “%s”\n\n", name);
  usage(stderr);
  return tool::kUsage;
}
