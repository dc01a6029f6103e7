// recindexer site: questions to the site index in PostgreSQL (the cameras'
// recordings and blocks that the site indexer applied), as the read-only
// role. Connection settings come from a libpq service name, a settings file
// or libpq's own environment; a password only from a password file.
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"

#ifdef RECINDEXER_HAVE_LIBPQ
#include <libpq-fe.h>
#include <sys/stat.h>
#endif

namespace tool {

#ifndef RECINDEXER_HAVE_LIBPQ

int cmd_site(int, char **) {
  g_printerr("recindexer site: not built in (this build has no PostgreSQL client library)\n");
  return kFailed;
}

#else

namespace {

constexpr const char kSiteHelp[] =
    "The site index in PostgreSQL, as the read-only role sees it. Connection: --service NAME\n"
    "(a libpq service, see pg_service.conf), --config FILE (a key file, [postgresql] service,\n"
    "conninfo and passfile; no password) or libpq's environment (PGSERVICE, PGHOST, PGPASSFILE…).\n"
    "Exit status 1 when the site index cannot be asked, 2 for a usage error.";

// The options every site command takes.
struct Common {
  gchar *service = nullptr, *config = nullptr, *camera = nullptr;
  gboolean json = FALSE;
  ~Common() {
    g_free(service);
    g_free(config);
    g_free(camera);
  }
};

std::vector<GOptionEntry> entries_for(Common *c, bool camera) {
  std::vector<GOptionEntry> e = {
      {"service", 0, 0, G_OPTION_ARG_STRING, &c->service, "The libpq service to connect to", "NAME"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &c->config, "A settings key file ([postgresql])", "FILE"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &c->json, "Print JSON (as ls --json)", nullptr}};
  if (camera) e.push_back({"camera", 'c', 0, G_OPTION_ARG_STRING, &c->camera, "Only the camera CAMERA", "CAMERA"});
  e.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
  return e;
}

std::string quoted(const std::string &v) {
  std::string q = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') q += '\\';
    q += ch;
  }
  return q + "'";
}

// The connection string: a service, or the settings file, or nothing
// (libpq's environment); always read-only. false with *error.
bool conninfo_for(const Common &c, std::string *out, std::string *error) {
  std::string info;
  if (c.config != nullptr) {
    g_autoptr(GKeyFile) kf = g_key_file_new();
    g_autoptr(GError) gerror = nullptr;
    if (!g_key_file_load_from_file(kf, c.config, G_KEY_FILE_NONE, &gerror)) {
      *error = std::string("cannot read ") + c.config + ": " + gerror->message;
      return false;
    }
    g_autofree gchar *service = g_key_file_get_string(kf, "postgresql", "service", nullptr);
    g_autofree gchar *keywords = g_key_file_get_string(kf, "postgresql", "conninfo", nullptr);
    g_autofree gchar *passfile = g_key_file_get_string(kf, "postgresql", "passfile", nullptr);
    if (service) info += "service=" + quoted(g_strstrip(service)) + " ";
    if (keywords) info += std::string(g_strstrip(keywords)) + " ";
    if (passfile) {
      struct stat st;
      if (stat(g_strstrip(passfile), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = std::string("the password file ") + passfile + " is missing or may be read by others";
        return false;
      }
      info += "passfile=" + quoted(passfile) + " ";
    }
  }
  if (c.service != nullptr) info += "service=" + quoted(c.service) + " ";
  char *perr = nullptr;
  PQconninfoOption *opts = PQconninfoParse(info.c_str(), &perr);
  if (opts == nullptr) {
    *error = std::string("bad connection settings: ") + (perr ? perr : "");
    PQfreemem(perr);
    return false;
  }
  bool password = false;
  for (PQconninfoOption *o = opts; o->keyword; ++o)
    if (!strcmp(o->keyword, "password") && o->val) password = true;
  PQconninfoFree(opts);
  if (password) {
    *error = "the connection settings name a password: keep it in the password file";
    return false;
  }
  if (g_getenv("PGPASSWORD") != nullptr) {
    *error = "PGPASSWORD is set: keep the password in the password file (PGPASSFILE or passfile)";
    return false;
  }
  *out = info + "application_name=recindexer options='-c default_transaction_read_only=on'";
  return true;
}

// A connection with its query; prints why and returns nullptr on failure.
class Query {
 public:
  ~Query() {
    PQclear(res_);
    PQfinish(conn_);
  }
  bool run(const char *command, const Common &c, const char *sql, const std::vector<const char *> &params) {
    std::string info, error;
    if (!conninfo_for(c, &info, &error)) {
      g_printerr("recindexer site %s: %s\n", command, error.c_str());
      return false;
    }
    conn_ = PQconnectdb(info.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      g_printerr("recindexer site %s: cannot connect to the site index: %s", command, PQerrorMessage(conn_));
      return false;
    }
    res_ = PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr, 0);
    if (PQresultStatus(res_) != PGRES_TUPLES_OK) {
      g_printerr("recindexer site %s: %s", command, PQresultErrorMessage(res_));
      return false;
    }
    return true;
  }
  int rows() const { return PQntuples(res_); }
  bool null(int r, int c) const { return PQgetisnull(res_, r, c); }
  std::string text(int r, int c) const { return PQgetvalue(res_, r, c); }
  gint64 number(int r, int c) const { return g_ascii_strtoll(PQgetvalue(res_, r, c), nullptr, 10); }

  Cell str(int r, int c) const { return null(r, c) ? Cell{"-", "null"} : Cell::str(text(r, c)); }
  Cell time(int r, int c) const { return null(r, c) ? Cell{"-", "null"} : Cell::time(from_us(number(r, c))); }
  Cell count(int r, int c, bool human = false) const {
    return null(r, c) ? Cell{"-", "null"} : Cell::number(static_cast<guint64>(std::max<gint64>(0, number(r, c))), human);
  }

 private:
  PGconn *conn_ = nullptr;
  PGresult *res_ = nullptr;
};

void print(const Table &t, bool json) { fputs((json ? t.json() : t.text()).c_str(), stdout); }

bool parse_site(const char *command, const char *parameter, const char *summary, Common *c, bool camera, int *argc,
                char ***argv, int *status) {
  std::vector<GOptionEntry> e = entries_for(c, camera);
  const std::string full = std::string("site ") + command;
  const std::string help = std::string(summary) + "\n\n" + kSiteHelp;
  return parse_options(full.c_str(), parameter, help.c_str(), e.data(), argc, argv, status);
}

int site_search(int argc, char **argv) {
  Common c;
  int status = kOk;
  if (!parse_site("search", "FROM TO",
                  "Every block on the site that overlaps FROM..TO (ISO 8601, UTC without an offset,\n"
                  "or “now”), with its camera, storage, recording and path.",
                  &c, true, &argc, &argv, &status))
    return status;
  GTimeVal from, to;
  if (argc != 3 || !parse_time(argv[1], &from) || !parse_time(argv[2], &to) || to_us(from) >= to_us(to)) {
    g_printerr("recindexer site search: give FROM TO, the times in ISO 8601, FROM before TO\n");
    return kUsage;
  }
  const std::string f = std::to_string(to_us(from)), t = std::to_string(to_us(to));
  Query q;
  if (!q.run("search", c,
             "SELECT camera, storage, recording_id, block_id, start_us, stop_us, path, size FROM site.block_index "
             "WHERE site.block_span(start_us, stop_us) && int8range($1::bigint, $2::bigint) "
             "AND start_us < $2::bigint AND ($3::text IS NULL OR camera = $3) "
             "ORDER BY start_us, camera, storage, recording_id, block_id",
             {f.c_str(), t.c_str(), c.camera}))
    return kFailed;
  Table table({"camera", "storage", "recording", "block", "start", "stop", "path", "size"});
  for (int r = 0; r < q.rows(); ++r)
    table.add({q.str(r, 0), q.str(r, 1), q.str(r, 2), q.str(r, 3), q.time(r, 4), q.time(r, 5), q.str(r, 6),
               q.count(r, 7, !c.json)});
  print(table, c.json);
  return kOk;
}

int site_ls(int argc, char **argv) {
  Common c;
  int status = kOk;
  if (!parse_site("ls", nullptr, "Lists the recordings of the site, with their blocks and bytes.", &c, true, &argc,
                  &argv, &status))
    return status;
  if (argc > 1) {
    g_printerr("recindexer site ls: unexpected argument “%s”\n", printable(argv[1]).c_str());
    return kUsage;
  }
  Query q;
  if (!q.run("ls", c,
             "SELECT c.name, s.storage, r.recording_id, r.group_id, r.start_us, r.stop_us, "
             "(SELECT count(*) FROM site.blocks b WHERE b.storage_id = r.storage_id AND b.recording_id = r.recording_id), "
             "(SELECT coalesce(sum(b.size), 0) FROM site.blocks b WHERE b.storage_id = r.storage_id "
             "AND b.recording_id = r.recording_id) "
             "FROM site.recordings r JOIN site.storages s ON s.id = r.storage_id "
             "JOIN site.cameras c ON c.id = s.camera_id WHERE ($1::text IS NULL OR c.name = $1) "
             "ORDER BY c.name, s.storage, r.start_us, r.recording_id",
             {c.camera}))
    return kFailed;
  Table table({"camera", "storage", "recording", "group", "start", "stop", "blocks", "bytes"});
  for (int r = 0; r < q.rows(); ++r)
    table.add({q.str(r, 0), q.str(r, 1), q.str(r, 2), q.str(r, 3), q.time(r, 4), q.time(r, 5), q.count(r, 6),
               q.count(r, 7, !c.json)});
  print(table, c.json);
  return kOk;
}

int site_show(int argc, char **argv) {
  Common c;
  int status = kOk;
  if (!parse_site("show", "RECORDING", "Shows the blocks of a recording on the site (on every camera that has it).",
                  &c, true, &argc, &argv, &status))
    return status;
  if (argc != 2) {
    g_printerr("recindexer site show: give one RECORDING\n");
    return kUsage;
  }
  Query q;
  if (!q.run("show", c,
             "SELECT camera, storage, recording_id, block_id, start_us, stop_us, path, size FROM site.block_index "
             "WHERE recording_id = $1 AND ($2::text IS NULL OR camera = $2) "
             "ORDER BY camera, storage, start_us, block_id",
             {argv[1], c.camera}))
    return kFailed;
  if (q.rows() == 0) {
    Query known;
    if (!known.run("show", c,
                   "SELECT 1 FROM site.recordings r JOIN site.storages s ON s.id = r.storage_id "
                   "JOIN site.cameras c ON c.id = s.camera_id WHERE r.recording_id = $1 "
                   "AND ($2::text IS NULL OR c.name = $2)",
                   {argv[1], c.camera}))
      return kFailed;
    if (known.rows() == 0) {
      g_printerr("recindexer site show: recording “%s” is not in the site index\n", printable(argv[1]).c_str());
      return kFailed;
    }
  }
  Table table({"camera", "storage", "recording", "block", "start", "stop", "path", "size"});
  for (int r = 0; r < q.rows(); ++r)
    table.add({q.str(r, 0), q.str(r, 1), q.str(r, 2), q.str(r, 3), q.time(r, 4), q.time(r, 5), q.str(r, 6),
               q.count(r, 7, !c.json)});
  print(table, c.json);
  return kOk;
}

int site_size(int argc, char **argv) {
  Common c;
  int status = kOk;
  if (!parse_site("size", nullptr, "The recordings, blocks and bytes per camera and storage.", &c, true, &argc, &argv,
                  &status))
    return status;
  if (argc > 1) {
    g_printerr("recindexer site size: unexpected argument “%s”\n", printable(argv[1]).c_str());
    return kUsage;
  }
  Query q;
  if (!q.run("size", c,
             "SELECT c.name, s.storage, "
             "(SELECT count(*) FROM site.recordings r WHERE r.storage_id = s.id), "
             "(SELECT count(*) FROM site.blocks b WHERE b.storage_id = s.id), "
             "(SELECT coalesce(sum(b.size), 0) FROM site.blocks b WHERE b.storage_id = s.id) "
             "FROM site.storages s JOIN site.cameras c ON c.id = s.camera_id "
             "WHERE ($1::text IS NULL OR c.name = $1) ORDER BY c.name, s.storage",
             {c.camera}))
    return kFailed;
  Table table({"camera", "storage", "recordings", "blocks", "bytes"});
  for (int r = 0; r < q.rows(); ++r)
    table.add({q.str(r, 0), q.str(r, 1), q.count(r, 2), q.count(r, 3), q.count(r, 4, !c.json)});
  print(table, c.json);
  return kOk;
}

int site_status(int argc, char **argv) {
  Common c;
  int status = kOk;
  if (!parse_site("status", nullptr,
                  "Per camera: when its last change was applied, the lag of that change (from the\n"
                  "stream to the site index), the changes it reported that are not applied yet, and\n"
                  "its outbox backlog as of its last status.",
                  &c, true, &argc, &argv, &status))
    return status;
  if (argc > 1) {
    g_printerr("recindexer site status: unexpected argument “%s”\n", printable(argv[1]).c_str());
    return kUsage;
  }
  Query q;
  if (!q.run("status", c,
             "SELECT c.name, (SELECT count(*) FROM site.storages s WHERE s.camera_id = c.id), "
             "(SELECT (extract(epoch FROM max(s.last_applied_at)) * 1000000)::bigint FROM site.storages s "
             " WHERE s.camera_id = c.id), "
             "(SELECT (extract(epoch FROM s.last_applied_at) * 1000000)::bigint - s.last_published_us "
             " FROM site.storages s WHERE s.camera_id = c.id AND s.last_applied_at IS NOT NULL "
             " ORDER BY s.last_applied_at DESC LIMIT 1), "
             "(SELECT sum(greatest((e ->> 'last_seq')::bigint - coalesce(s.watermark, 0), 0)) "
             " FROM jsonb_array_elements(cs.storages) e LEFT JOIN site.storages s "
             " ON s.camera_id = c.id AND s.storage = e ->> 'storage'), "
             "(SELECT sum((e ->> 'backlog')::bigint) FROM jsonb_array_elements(cs.storages) e), "
             "cs.time_us "
             "FROM site.cameras c LEFT JOIN site.camera_status cs ON cs.camera_id = c.id "
             "WHERE ($1::text IS NULL OR c.name = $1) ORDER BY c.name",
             {c.camera}))
    return kFailed;
  Table table({"camera", "storages", "last_applied", "lag_s", "unapplied", "backlog", "status_time"});
  for (int r = 0; r < q.rows(); ++r) {
    Cell lag{"-", "null"};
    if (!q.null(r, 3)) {
      g_autofree gchar *s = g_strdup_printf("%.3f", static_cast<double>(q.number(r, 3)) / 1e6);
      lag = {s, s};
    }
    table.add({q.str(r, 0), q.count(r, 1), q.time(r, 2), lag, q.count(r, 4), q.count(r, 5), q.time(r, 6)});
  }
  print(table, c.json);
  return kOk;
}

struct SiteCommand {
  const char *name;
  int (*run)(int, char **);
  const char *summary;
};

const SiteCommand kSiteCommands[] = {
    {"search", site_search, "Every block on the site overlapping FROM..TO"},
    {"ls", site_ls, "The recordings of the site"},
    {"show", site_show, "The blocks of a recording"},
    {"size", site_size, "Recordings, blocks and bytes per camera and storage"},
    {"status", site_status, "Per camera: last change applied, lag, backlog"},
};

}  // namespace

int cmd_site(int argc, char **argv) {
  if (argc >= 2)
    for (const SiteCommand &c : kSiteCommands)
      if (!strcmp(c.name, argv[1])) return c.run(argc - 1, argv + 1);
  const bool help = argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"));
  FILE *out = help ? stdout : stderr;
  if (argc >= 2 && !help) fprintf(stderr, "recindexer site: unknown command “%s”\n\n", printable(argv[1]).c_str());
  fprintf(out, "Usage:\n  recindexer site COMMAND [OPTION…]\n\nCommands:\n");
  for (const SiteCommand &c : kSiteCommands) fprintf(out, "  %-8s %s\n", c.name, c.summary);
  fprintf(out, "\n%s\n", kSiteHelp);
  return help ? kOk : kUsage;
}

#endif

}  // namespace tool
