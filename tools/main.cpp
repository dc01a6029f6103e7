// The subcommands other than demo, and the dispatch.
#include <glib/gstdio.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "tool.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tool {
namespace {

void print_table(const Table &t, bool json) { fputs((json ? t.json() : t.text()).c_str(), stdout); }

// The storages to look at: --path ID=DIR pairs, else the storage service's.
bool storages_for(gchar **paths, const char *only, std::vector<StorageInfo> *out, std::string *error) {
  if (paths != nullptr && paths[0] != nullptr) {
    for (gchar **p = paths; *p; ++p) {
      StorageInfo s;
      const char *eq = strchr(*p, '=');
      s.id = eq ? std::string(*p, eq - *p) : std::string(*p);
      s.path = eq ? eq + 1 : *p;
      if (only == nullptr || s.id == only) out->push_back(s);
    }
    return true;
  }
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

}  // namespace

int cmd_ls(int argc, char **argv) {
  g_autofree gchar *storage = nullptr;
  g_auto(GStrv) paths = nullptr;
  gboolean json = FALSE;
  GOptionEntry entries[] = {
      {"storage", 's', 0, G_OPTION_ARG_STRING, &storage, "Only the storage ID", "ID"},
      {"path", 'p', 0, G_OPTION_ARG_STRING_ARRAY, &paths,
       "Read storage ID in directory DIR instead of asking the storage service (repeatable)", "ID=DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("ls", nullptr, "Lists the recordings on the storages, as their metafiles describe them.",
                     entries, &argc, &argv, &status))
    return status;
  if (argc > 1) {
    g_printerr("recindexer ls: unexpected argument “%s”\n", argv[1]);
    return kUsage;
  }
  std::vector<StorageInfo> storages;
  std::string error;
  if (!storages_for(paths, storage, &storages, &error)) {
    g_printerr("recindexer ls: %s\n", error.c_str());
    return kFailed;
  }
  Table t({"recording", "group", "storage", "start", "stop", "blocks", "bytes"});
  for (const StorageInfo &s : storages) {
    const DiskScan scan = scan_storage(s.path);
    for (const DiskRecording &r : scan.recordings)
      t.add({r.id, r.group.empty() ? "-" : r.group, s.id, local_time(r.start), local_time(r.stop),
             std::to_string(r.blocks.size()), json ? std::to_string(r.bytes()) : human_size(r.bytes())});
  }
  print_table(t, json);
  return kOk;
}

int cmd_show(int argc, char **argv) {
  g_autofree gchar *group = nullptr;
  gboolean json = FALSE;
  GOptionEntry entries[] = {
      {"group", 'g', 0, G_OPTION_ARG_STRING, &group, "Show the recording group GROUP", "GROUP"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("show", "RECORDING|--group GROUP",
                     "Shows the blocks of a recording or a recording group as the indexer knows them,\n"
                     "times in local time with their offset.",
                     entries, &argc, &argv, &status))
    return status;
  if ((group == nullptr) == (argc != 2)) {
    g_printerr("recindexer show: give one RECORDING or --group GROUP\n");
    return kUsage;
  }
  std::string error;
  if (!library_start(&error)) {
    g_printerr("recindexer show: %s\n", error.c_str());
    return kFailed;
  }
  RecordingEntry *entry = group ? rec_indexer_get_recording_group(group, nullptr)
                                : rec_indexer_get_recording(argv[1], nullptr);
  int rc = kOk;
  if (entry == nullptr) {
    g_printerr("recindexer show: %s “%s” is not known to the indexer\n", group ? "group" : "recording",
               group ? group : argv[1]);
    rc = kFailed;
  } else {
    std::vector<IndexedBlock> blocks;
    indexed_blocks(entry, &blocks);
    Table t({"block", "recording", "start", "stop", "size"});
    for (const IndexedBlock &b : blocks) {
      guint64 size = 0;
      for (const char *ext : {".mkv", ".xml"}) {
        GStatBuf st;
        if (!b.filename.empty() && g_stat((b.filename + ext).c_str(), &st) == 0) size += st.st_size;
      }
      t.add({b.id, b.recording, local_time(b.start), local_time(b.stop),
             json ? std::to_string(size) : human_size(size)});
    }
    print_table(t, json);
    g_object_unref(entry);
  }
  library_stop();
  return rc;
}

int cmd_size(int argc, char **argv) {
  gboolean json = FALSE;
  GOptionEntry entries[] = {{"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr},
                            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("size", "RECORDING FROM TO",
                     "Asks the indexer for the estimated size of a recording between two times\n"
                     "(ISO 8601, e.g. 2026-12-23T10:00:00Z, or “now”).",
                     entries, &argc, &argv, &status))
    return status;
  GTimeVal from, to;
  if (argc != 4 || !parse_time(argv[2], &from) || !parse_time(argv[3], &to)) {
    g_printerr("recindexer size: give RECORDING FROM TO, the times in ISO 8601\n");
    return kUsage;
  }
  std::string error;
  if (!library_start(&error)) {
    g_printerr("recindexer size: %s\n", error.c_str());
    return kFailed;
  }
  int rc = kOk;
  RecordingEntry *entry = rec_indexer_get_recording(argv[1], nullptr);
  gint64 size = -1;
  if (entry == nullptr) {
    g_printerr("recindexer size: recording “%s” is not known to the indexer\n", argv[1]);
    rc = kFailed;
  } else {
    g_autofree gchar *storage = nullptr;
    g_object_get(entry, "storage_id", &storage, nullptr);
    if (!rec_indexer_get_recording_estimated_size_by_range(storage, argv[1], &from, &to, &size)) {
      g_printerr("recindexer size: the indexer could not say\n");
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

int cmd_verify(int argc, char **argv) {
  gboolean json = FALSE, repair = FALSE, offline = FALSE;
  g_autofree gchar *storage_id = nullptr;
  GOptionEntry entries[] = {
      {"repair", 0, 0, G_OPTION_ARG_NONE, &repair,
       "Remove leftover temporary files and have the indexer rebuild the storage's index from its metafiles",
       nullptr},
      {"storage", 's', 0, G_OPTION_ARG_STRING, &storage_id, "The storage's identifier, for --repair", "ID"},
      {"offline", 0, 0, G_OPTION_ARG_NONE, &offline, "Check the files only, not the index", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("verify", "STORAGE_PATH",
                     "Checks a storage against the index and itself: metafiles parse and match the\n"
                     "layout of their identifiers and times, every indexed block has its media file\n"
                     "and metafile and every metafile is indexed, stop times follow start times, no\n"
                     "temporary files are left, sizes agree. Exit status 1 on any finding.",
                     entries, &argc, &argv, &status))
    return status;
  if (argc != 2) {
    g_printerr("recindexer verify: give one STORAGE_PATH\n");
    return kUsage;
  }
  if (!g_file_test(argv[1], G_FILE_TEST_IS_DIR)) {
    g_printerr("recindexer verify: %s is not a directory\n", argv[1]);
    return kFailed;
  }
  g_autofree gchar *path = g_canonicalize_filename(argv[1], nullptr);
  VerifyOptions options;
  options.check_index = !offline;
  std::string note, error;
  bool started = false;
  if (options.check_index) {
    started = library_start(&error);
    if (!started) {
      note = "the index was not compared: " + error;
      options.check_index = false;
    }
  }
  std::vector<Finding> findings = verify_storage(path, options, &note);
  if (repair) {
    for (const Finding &f : findings)
      if (f.kind == "temporary-file" && g_unlink(f.path.c_str()) == 0) g_print("removed %s\n", f.path.c_str());
    if (storage_id == nullptr) {
      g_printerr("recindexer verify: --repair needs --storage ID to reindex\n");
    } else {
      g_autoptr(GError) e = nullptr;
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
      g_autoptr(GVariant) r = bus ? g_dbus_connection_call_sync(
          bus, "com.quor.Indexer", "/com/quor/Indexer/Db", "com.quor.Indexer.Db", "Reindex",
          g_variant_new("(s)", storage_id), nullptr, G_DBUS_CALL_FLAGS_NONE, 600000, nullptr, &e) : nullptr;
      if (r == nullptr && g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        g_printerr("recindexer verify: this indexer service cannot reindex while it runs; restart it with "
                   "--reindex %s\n", storage_id);
      } else if (r == nullptr) {
        g_dbus_error_strip_remote_error(e);
        g_printerr("recindexer verify: reindex failed: %s\n", e->message);
      } else {
        g_print("reindexed %s\n", storage_id);
      }
    }
    findings = verify_storage(path, options, &note);
  }
  if (started) library_stop();
  if (json) {
    printf("{\"storage\": %s, \"findings\": [", json_string(path).c_str());
    for (size_t i = 0; i < findings.size(); ++i)
      printf("%s\n  {\"kind\": %s, \"path\": %s, \"detail\": %s}", i ? "," : "", json_string(findings[i].kind).c_str(),
             json_string(findings[i].path).c_str(), json_string(findings[i].detail).c_str());
    printf("%s], \"note\": %s}\n", findings.empty() ? "" : "\n", json_string(note).c_str());
  } else {
    for (const Finding &f : findings) printf("%-20s %s: %s\n", f.kind.c_str(), f.path.c_str(), f.detail.c_str());
    if (!note.empty()) printf("note: %s\n", note.c_str());
    printf("%s: %zu finding%s\n", path, findings.size(), findings.size() == 1 ? "" : "s");
  }
  return findings.empty() ? kOk : kFailed;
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
  GOptionEntry entries[] = {{"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON", nullptr},
                            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  int status = kOk;
  if (!parse_options("status", nullptr, "Shows the storages (state, path, free space) and the indexer's state.",
                     entries, &argc, &argv, &status))
    return status;
  std::vector<StorageInfo> storages;
  std::string error;
  const bool have_storage = list_storages(&storages, &error);
  const bool indexer = name_has_owner("com.quor.Indexer");
  Table t({"storage", "state", "path", "free", "size", "users"});
  for (const StorageInfo &s : storages) {
    std::string state = g_ascii_strcasecmp(s.available.c_str(), "Yes") == 0 ? "available"
                        : s.available == "Exiting"                           ? "exiting"
                                                                             : "unavailable";
    if (s.removed == "Yes") state += ",removed";
    if (s.full == "Yes") state += ",full";
    if (s.locked == "Yes") state += ",locked";
    if (s.read_only == "Yes") state += ",read-only";
    t.add({s.id, state, s.path, json ? std::to_string(s.free_bytes) : human_size(s.free_bytes),
           json ? std::to_string(s.total_bytes) : human_size(s.total_bytes), std::to_string(s.users)});
  }
  if (json) {
    printf("{\"storage_service\": %s, \"indexer\": %s, \"storages\": %s}\n", have_storage ? "true" : "false",
           indexer ? "\"running\"" : "\"not running\"", t.json().c_str());
  } else {
    if (have_storage)
      fputs(t.text().c_str(), stdout);
    else
      printf("storage service: %s\n", error.c_str());
    printf("indexer: %s\n", indexer ? "running (com.quor.Indexer)" : "not running");
  }
  return have_storage ? kOk : kFailed;
}

}  // namespace tool

namespace {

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
    {"verify", tool::cmd_verify, "Check a storage against the index and itself"},
    {"stop", tool::cmd_stop, "Ask the recorder of a recording to stop it"},
    {"status", tool::cmd_status, "The storages and the indexer's state"},
};

void usage(FILE *out) {
  fprintf(out,
          "Usage:\n  recindexer COMMAND [OPTION…]\n\nCommands:\n");
  for (const Command &c : kCommands) fprintf(out, "  %-8s %s\n", c.name, c.summary);
  fprintf(out, "  %-8s %s\n", "help", "Show the help of a command");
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

G_GNUC_END_IGNORE_DEPRECATIONS
