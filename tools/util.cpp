// Output, times, the bus and the library: what the subcommands share.
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "tool.h"

namespace tool {

namespace {

// Appends one byte of valid UTF-8 as a JSON string holds it; a backslash
// of the text itself is doubled.
void append_json_byte(std::string *out, char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u == '"') {
    *out += "\\\"";
  } else if (u == '\\') {
    *out += "\\\\\\\\";
  } else if (u == '\n') {
    *out += "\\n";
  } else if (u == '\t') {
    *out += "\\t";
  } else if (u < 0x20 || u == 0x7f) {
    char buf[8];
    g_snprintf(buf, sizeof buf, "\\u%04x", u);
    *out += buf;
  } else {
    out->push_back(c);
  }
}

// Appends s with each byte that is not UTF-8 as \xNN; with json set, also
// escapes for a JSON string (and doubles a backslash of s itself).
void append_escaped(std::string *out, const std::string &s, bool json) {
  const char *p = s.data();
  const char *const end = p + s.size();
  while (p < end) {
    const char *bad = nullptr;
    g_utf8_validate(p, end - p, &bad);
    if (json)
      for (const char *c = p; c < bad; ++c) append_json_byte(out, *c);
    else
      out->append(p, static_cast<size_t>(bad - p));
    if (bad >= end) break;
    // A byte that is not UTF-8 (a NUL inside the text counts as one too).
    char buf[8];
    g_snprintf(buf, sizeof buf, json ? "\\\\x%02X" : "\\x%02X", static_cast<unsigned char>(*bad));
    *out += buf;
    p = bad + 1;
  }
}

}  // namespace

std::string printable(const std::string &s) {
  std::string out;
  append_escaped(&out, s, false);
  return out;
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  append_escaped(&out, s, true);
  return out + "\"";
}

Cell Cell::str(const std::string &s) { return {printable(s), json_string(s)}; }

Cell Cell::optional(const std::string &s) { return s.empty() ? Cell{"-", "null"} : str(s); }

Cell Cell::number(guint64 n, bool human) { return {human ? human_size(n) : std::to_string(n), std::to_string(n)}; }

Cell Cell::time(const GTimeVal &t) {
  if (!valid(t)) return {"-", "null"};
  return {local_time(t), json_string(iso_time(t))};
}

std::string Table::text() const {
  std::vector<size_t> width(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) width[i] = g_utf8_strlen(columns_[i].c_str(), -1);
  for (const auto &row : rows_)
    for (size_t i = 0; i < row.size() && i < width.size(); ++i)
      width[i] = std::max<size_t>(width[i], g_utf8_strlen(row[i].text.c_str(), -1));
  std::string out;
  auto line = [&](const std::vector<std::string> &cells) {
    std::string l;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const std::string cell = i < cells.size() ? cells[i] : "";
      l += cell;
      if (i + 1 < columns_.size()) l += std::string(width[i] - g_utf8_strlen(cell.c_str(), -1) + 2, ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  };
  line(columns_);
  for (const auto &row : rows_) {
    std::vector<std::string> texts;
    for (const Cell &c : row) texts.push_back(c.text);
    line(texts);
  }
  return out;
}

std::string Table::json() const {
  std::string out = "[";
  for (size_t r = 0; r < rows_.size(); ++r) {
    out += r ? ",\n {" : "\n {";
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i) out += ", ";
      out += json_string(columns_[i]) + ": " + (i < rows_[r].size() ? rows_[r][i].json : "null");
    }
    out += "}";
  }
  out += rows_.empty() ? "]\n" : "\n]\n";
  return out;
}

std::string human_size(guint64 bytes) {
  g_autofree gchar *s = g_format_size_full(bytes, G_FORMAT_SIZE_IEC_UNITS);
  return s;
}

bool valid(const GTimeVal &t) { return rec_indexer_valid_time(t) != FALSE; }

// The cast comes before the multiplication so that the product is 64 bits wide even where glong
// has 32.
gint64 to_us(const GTimeVal &t) { return static_cast<gint64>(t.tv_sec) * G_USEC_PER_SEC + t.tv_usec; }

GTimeVal from_us(gint64 us) {
  GTimeVal t;
  t.tv_sec = static_cast<glong>(us / G_USEC_PER_SEC);
  t.tv_usec = static_cast<glong>(us % G_USEC_PER_SEC);
  return t;
}

std::string local_time(const GTimeVal &t) {
  if (!valid(t)) return "-";
  // The local zone looked up once: each lookup reads /etc/localtime again,
  // which a long listing would do for every time it prints.
  static GTimeZone *const zone = g_time_zone_new_local();
  g_autoptr(GDateTime) utc = g_date_time_new_from_unix_utc(t.tv_sec);
  g_autoptr(GDateTime) dt = utc ? g_date_time_to_timezone(utc, zone) : nullptr;
  if (dt == nullptr) return "-";
  g_autofree gchar *date = g_date_time_format(dt, "%Y-%m-%d %H:%M:%S");
  g_autofree gchar *offset = g_date_time_format(dt, "%:z");
  if (date == nullptr || offset == nullptr) return "-";
  std::string out = date;
  if (t.tv_usec != 0) {
    char frac[16];
    g_snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(t.tv_usec));
    out += frac;
  }
  return out + offset;
}

// Gives UTC with a “Z”, in contrast to local_time, and an empty string for an invalid time.
std::string iso_time(const GTimeVal &t) {
  if (!valid(t)) return "";
  g_autofree gchar *s = g_time_val_to_iso8601(const_cast<GTimeVal *>(&t));
  return s ? s : "";
}

bool parse_time(const char *text, GTimeVal *out) {
  if (g_strcmp0(text, "now") == 0) {
    g_get_current_time(out);
    return true;
  }
  if (text == nullptr) return false;
  g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
  g_autoptr(GDateTime) dt = g_date_time_new_from_iso8601(text, utc);
  if (dt == nullptr) return false;
  out->tv_sec = static_cast<glong>(g_date_time_to_unix(dt));
  out->tv_usec = g_date_time_get_microsecond(dt);
  return true;
}

bool valid_identifier(const char *text) {
  if (text == nullptr || text[0] == '\0' || strlen(text) > 255 || !g_utf8_validate(text, -1, nullptr)) return false;
  if (!strcmp(text, ".") || !strcmp(text, "..")) return false;
  for (const char *p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

const ServiceName kIndexer = {"com.quor.Indexer", "indexer"};
const ServiceName kStorageService = {"com.quor.Storage", "storage service"};

namespace {

bool is_no_answer(const GError *e) {
  return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

bool is_no_owner(const GError *e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// How a call that failed with e ended, for the user.
void describe_failure(const ServiceName &service, gint timeout_ms, GError *e, CallOutcome *outcome) {
  if (is_no_answer(e)) {
    outcome->reach = Reach::kNoAnswer;
    outcome->message = std::string("the ") + service.label + " does not answer (no reply from " + service.bus_name +
                       " within " + std::to_string(timeout_ms / 1000) + " s)";
    return;
  }
  if (is_no_owner(e)) {
    outcome->reach = Reach::kNoOwner;
    outcome->message = std::string("no ") + service.label + " on the bus (" + service.bus_name + " has no owner)";
    return;
  }
  outcome->reach = Reach::kError;
  g_autofree gchar *name = g_dbus_error_get_remote_error(e);
  outcome->error_name = name ? name : "";
  g_dbus_error_strip_remote_error(e);
  outcome->message = e->message;
}

}  // namespace

GVariant *call_service(const ServiceName &service, const char *path, const char *interface, const char *method,
                       GVariant *args, const GVariantType *reply_type, gint timeout_ms, CallOutcome *outcome) {
  g_autoptr(GError) e = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (bus == nullptr) {
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    outcome->reach = Reach::kNoOwner;
    outcome->message = std::string("no system bus: ") + e->message;
    return nullptr;
  }
  GVariant *reply = g_dbus_connection_call_sync(bus, service.bus_name, path, interface, method, args, reply_type,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &e);
  if (reply != nullptr) {
    outcome->reach = Reach::kAnswered;
    return reply;
  }
  describe_failure(service, timeout_ms, e, outcome);
  return nullptr;
}

bool indexer_sync(std::string *error, std::string *note) {
  CallOutcome outcome;
  g_autoptr(GVariant) reply = call_service(kIndexer, "/com/quor/Indexer/Db", "com.quor.Indexer.Db", "Sync", nullptr,
                                           nullptr, kCallTimeoutMs, &outcome);
  if (outcome.reach == Reach::kAnswered) return true;
  if (outcome.reach == Reach::kError) {
    // It answered: it is there and alive, but cannot say it has caught up.
    if (note != nullptr)
      *note = outcome.error_name == "org.freedesktop.DBus.Error.UnknownMethod"
                  ? "this indexer has no Sync: the index may lag behind the files"
                  : "the indexer's Sync failed (" + outcome.message + "): the index may lag behind the files";
    return true;
  }
  *error = outcome.message;
  return false;
}

bool name_has_owner(const char *name) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  gboolean has = FALSE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &has);
  return has;
}

namespace {

// A storage's flags, by their keys in ListStorages.
void read_flags(GVariantIter *keys, StorageInfo *info) {
  static const struct {
    const char *key;
    std::string StorageInfo::*field;
  } kFlags[] = {
      {"DiskAvailable", &StorageInfo::available}, {"DiskRemoved", &StorageInfo::removed},
      {"DiskFull", &StorageInfo::full},           {"DiskLocked", &StorageInfo::locked},
      {"DiskReadOnly", &StorageInfo::read_only},
  };
  const gchar *k, *v;
  while (g_variant_iter_next(keys, "{&s&s}", &k, &v))
    for (const auto &flag : kFlags)
      if (!strcmp(k, flag.key)) info->*flag.field = v;
}

}  // namespace

bool list_storages(std::vector<StorageInfo> *out, std::string *error) {
  CallOutcome outcome;
  g_autoptr(GVariant) reply = call_service(kStorageService, "/com/quor/Storage", "com.quor.Storage1", "ListStorages",
                                           nullptr, G_VARIANT_TYPE("(a(ssa{ss}ttu))"), kCallTimeoutMs, &outcome);
  if (reply == nullptr) {
    *error = outcome.reach == Reach::kError ? "the storage service refused ListStorages: " + outcome.message
                                            : outcome.message;
    return false;
  }
  g_autoptr(GVariantIter) it = nullptr;
  g_variant_get(reply, "(a(ssa{ss}ttu))", &it);
  const gchar *id, *path;
  GVariantIter *keys;
  StorageInfo info;
  while (g_variant_iter_next(it, "(&s&sa{ss}ttu)", &id, &path, &keys, &info.free_bytes, &info.total_bytes,
                             &info.users)) {
    info.id = id;
    info.path = path;
    read_flags(keys, &info);
    g_variant_iter_free(keys);
    out->push_back(info);
  }
  return true;
}

bool iterate_until(const std::function<bool()> &pred, guint timeout_ms) {
  // Widened before the change to microseconds: 8000 ms becomes 8000000, and large timeouts do not
  // overflow 32 bits. The monotonic clock keeps the deadline unaffected by changes of the system
  // time.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  bool expired = false;
  // The iteration below blocks until some source is ready. This timer wakes it about every 20 ms,
  // so pred and the deadline are checked even when nothing else happens.
  GSource *tick = g_timeout_source_new(20);
  g_source_set_callback(tick, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, nullptr);
  while (!pred()) {
    if (g_get_monotonic_time() >= deadline) {
      expired = true;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  // After the deadline pred gets one last chance.
  return !expired || pred();
}

bool library_start(std::string *error, guint timeout_ms) {
  std::vector<StorageInfo> storages;
  // Asked first, so the library is not initialised when the storage service is silent, and to know
  // which mount paths to wait for.
  if (!list_storages(&storages, error)) return false;
  g_autoptr(GError) e = nullptr;
  if (!rec_indexer_init("recindexer", &e)) {
    *error = std::string("the library did not start: ") + (e ? e->message : "");
    return false;
  }
  const bool known = iterate_until([&] {
    for (const StorageInfo &s : storages) {
      // Storages that are not available are not waited for. If none is available, the first check
      // succeeds at once.
      if (g_ascii_strcasecmp(s.available.c_str(), "Yes") != 0) continue;
      g_autofree gchar *p = rec_indexer_get_mount_path(s.id.c_str());
      if (p == nullptr) return false;
    }
    return true;
  }, timeout_ms);
  if (!known) {
    *error = "the library did not learn the storages from the storage service in time";
    // Undoes the initialisation, so a caller needs library_stop only after a true result.
    rec_indexer_cleanup();
    return false;
  }
  return true;
}

void library_stop() {
  // Gives running work up to 5 seconds. The result is ignored, and the cleanup follows even if the
  // library is still busy.
  iterate_until([] { return rec_indexer_is_busy() == FALSE; }, 5000);
  rec_indexer_cleanup();
}

namespace {

// An index whose start time lags behind its first block (after a retention
// pass) finds nothing there: the block metafiles on the storage say where
// the recording begins now. Invalid when they say no later start.
GTimeVal start_on_disk(RecordingEntry *entry, const GTimeVal &start) {
  g_autofree gchar *meta = rec_indexer_get_recording_metafile_filename(entry);
  g_autofree gchar *dir = meta ? g_path_get_dirname(meta) : nullptr;
  GTimeVal from{-1, -1};
  if (dir == nullptr || !first_block_start(dir, &from) || to_us(from) <= to_us(start)) return {-1, -1};
  return from;
}

// The iterator at the recording's start or, when no block is there, at
// from (or the start the storage's files say); nullptr without an iterator.
RecordingEntryBlockIter *iter_at_first_block(RecordingEntry *entry, const GTimeVal &start, GTimeVal from) {
  RecordingEntryBlockIter *iter = rec_indexer_recording_block_iter_new_by_absolute_time(entry, &start);
  if (iter == nullptr) return nullptr;
  g_autofree gchar *first = rec_indexer_recording_block_iter_block_id(entry, iter, nullptr);
  if (first != nullptr) return iter;
  if (!valid(from)) from = start_on_disk(entry, start);
  if (!valid(from)) return iter;
  rec_indexer_recording_block_iter_free(entry, iter);
  return rec_indexer_recording_block_iter_new_by_absolute_time(entry, &from);
}

}  // namespace

IndexedBlock indexed_block(RecordingEntry *entry, const gchar *id) {
  IndexedBlock b;
  b.id = id;
  g_autofree gchar *rec = nullptr;
  g_object_get(entry, "recording_id", &rec, nullptr);
  b.recording = rec ? rec : "";
  rec_indexer_get_recording_block_times(entry, id, &b.start, &b.stop);
  g_autofree gchar *fn = rec_indexer_get_recording_block_filename(entry, id);
  b.filename = fn ? fn : "";
  return b;
}

bool indexed_blocks(RecordingEntry *entry, std::vector<IndexedBlock> *out, GTimeVal from) {
  GTimeVal start, stop;
  if (!rec_indexer_get_start_stop_times(entry, &start, &stop)) return false;
  RecordingEntryBlockIter *iter = iter_at_first_block(entry, start, from);
  if (iter == nullptr) return false;
  for (int guard = 0; guard < 10000000; ++guard) {
    g_autofree gchar *id = rec_indexer_recording_block_iter_block_id(entry, iter, nullptr);
    if (id == nullptr) break;
    out->push_back(indexed_block(entry, id));
    if (rec_indexer_recording_block_iter_is_last(entry, iter)) break;
    rec_indexer_recording_block_iter_next(entry, iter);
  }
  rec_indexer_recording_block_iter_free(entry, iter);
  return true;
}

namespace {

// A connection of its own to the system bus, so that the name it owns goes
// with it.
GDBusConnection *new_system_connection(GError **e) {
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, e);
  if (address == nullptr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, e);
}

// A method of the bus itself that answers a number; 0 when it does not answer.
guint32 call_bus(GDBusConnection *bus, const char *method, GVariant *args, GError **e) {
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, e);
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  return result;
}

bool own_name(GDBusConnection *bus, const char *name, std::string *error) {
  g_autoptr(GError) e = nullptr;
  const guint32 result = call_bus(bus, "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), &e);
  if (result == 1 /* PRIMARY_OWNER */ || result == 4 /* ALREADY_OWNER */) return true;
  *error = std::string("cannot own ") + name + (e ? std::string(": ") + e->message : " (another owner)");
  return false;
}

}  // namespace

bool send_stop_recording(const char *recording_id, std::string *error) {
  g_autoptr(GError) e = nullptr;
  g_autoptr(GDBusConnection) bus = new_system_connection(&e);
  if (bus == nullptr) {
    *error = std::string("no system bus: ") + e->message;
    return false;
  }
  const char *name = "com.quor.recording.RecordingControl";
  if (!own_name(bus, name, error)) return false;
  const bool sent = g_dbus_connection_emit_signal(bus, nullptr, "/com/quor/recording/RecordingControl", name,
                                                  "StopRecording", g_variant_new("(s)", recording_id), &e);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  call_bus(bus, "ReleaseName", g_variant_new("(s)", name), nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  if (!sent) *error = std::string("StopRecording not sent: ") + e->message;
  return sent;
}

// Rewrites the caller's argc and argv so that only the command name and the positional arguments
// remain. entries must end with a null entry. On --help GLib prints the text and exits the process
// with status 0, so this does not return then; *status is written only on an error.
bool parse_options(const char *command, const char *parameter, const char *summary, GOptionEntry *entries,
                   int *argc, char ***argv, int *status) {
  g_autoptr(GOptionContext) ctx = g_option_context_new(parameter);
  g_option_context_set_summary(ctx, summary);
  g_option_context_add_main_entries(ctx, entries, nullptr);
  g_autofree gchar *prgname = g_strdup_printf("recindexer %s", command);
  // Must precede the parse, which prints the help: the usage line then reads “recindexer ls” and
  // not just “ls”, the argv[0] that main passes on.
  g_set_prgname(prgname);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(ctx, argc, argv, &error)) {
    g_printerr("recindexer %s: %s\nTry “recindexer %s --help”.\n", command, error->message, command);
    *status = kUsage;
    return false;
  }
  return true;
}

}  // namespace tool
