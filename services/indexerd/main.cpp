// recindexer-indexerd: the reference indexer database service.
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "common.h"
#include "count_text.h"
#include "indexer.h"
#include "outbox.h"
#include "outbox_publisher.h"

namespace {

constexpr const char kSummary[] =
    "Keeps the index of the recordings on the camera's storages: consumes the recording events,\n"
    "answers com.quor.Indexer.Db on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured) and\n"
    "publishes the indexer Status and the deletion events.\n"
    "\n"
    "Configuration file (--config), a GLib key file:\n"
    "  [indexer]            state_dir, recordings_subdir, retention_interval (seconds)\n"
    "  [retention]          max_age (seconds), max_bytes, min_free_bytes: every storage\n"
    "  [retention:ID]       the same keys for the storage ID\n"
    "  [storage:ID]         path: the recording path of a storage known without storage events\n"
    "  [outbox]             site, camera, nats_url, nats_creds, nats_ca, nats_cert, nats_key, max_entries,\n"
    "                       status_interval, stream_replicas: the changes published to the site\n"
    "Flags override the file.";

// A count of seconds or bytes: decimal digits, 0 to max; *why tells what
// is wrong otherwise.
bool parse_count(const char *text, guint64 max, guint64 *out, std::string *why) {
  return indexerd::parse_count_text(text, 0, max, out, why);
}

bool parse_size(const char *text, gint64 *out, std::string *why) {
  guint64 v = 0;
  if (!parse_count(text, G_MAXINT64, &v, why)) return false;
  *out = static_cast<gint64>(v);
  return true;
}

bool read_retention(GKeyFile *kf, const char *group, indexerd::Retention *r, std::string *error) {
  const std::pair<const char *, gint64 *> keys[] = {
      {"max_age", &r->max_age_s}, {"max_bytes", &r->max_bytes}, {"min_free_bytes", &r->min_free_bytes}};
  for (const auto &[key, target] : keys) {
    g_autofree gchar *v = g_key_file_get_string(kf, group, key, nullptr);
    std::string why;
    if (v && !parse_size(g_strstrip(v), target, &why)) {
      *error = std::string("bad ") + group + "." + key + ": " + why;
      return false;
    }
  }
  return true;
}

bool read_config(const char *path, indexerd::Options *o, std::string *error) {
  g_autoptr(GKeyFile) kf = g_key_file_new();
  GError *gerror = nullptr;
  if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &gerror)) {
    *error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  if (g_autofree gchar *v = g_key_file_get_string(kf, "indexer", "state_dir", nullptr)) o->state_dir = v;
  if (g_autofree gchar *v = g_key_file_get_string(kf, "indexer", "recordings_subdir", nullptr))
    o->recordings_subdir = v;
  if (g_autofree gchar *v = g_key_file_get_string(kf, "indexer", "retention_interval", nullptr)) {
    guint64 s = 0;
    std::string why;
    if (!parse_count(g_strstrip(v), G_MAXUINT, &s, &why))
      return *error = "bad indexer.retention_interval: " + why, false;
    o->retention_interval_s = static_cast<guint>(s);
  }
  if (!read_retention(kf, "retention", &o->retention, error)) return false;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, nullptr);
  for (gchar **g = groups; *g; ++g) {
    if (g_str_has_prefix(*g, "retention:")) {
      indexerd::Retention r = o->retention;
      if (!read_retention(kf, *g, &r, error)) return false;
      o->retention_for[*g + strlen("retention:")] = r;
    } else if (g_str_has_prefix(*g, "storage:")) {
      g_autofree gchar *p = g_key_file_get_string(kf, *g, "path", nullptr);
      if (p) o->storages.emplace_back(*g + strlen("storage:"), p);
    }
  }
  return true;
}

// GLib dispatches this from the main loop, not in signal context, so calling g_main_loop_quit() is
// allowed. Continuing keeps the source alive, so main() can still remove it by its id.
gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  gchar *state_dir = nullptr, *config = nullptr, *subdir = nullptr, *global_config = nullptr;
  gchar **storages = nullptr, **reindex = nullptr;
  gchar *max_age = nullptr, *max_bytes = nullptr, *min_free = nullptr, *interval = nullptr;
  gchar *recorder_group = nullptr, *gap_interval = nullptr;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"state-dir", 0, 0, G_OPTION_ARG_FILENAME, &state_dir,
       "Directory of the databases, one per storage (default /var/lib/recindexer)", "DIR"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, &config, "Configuration key file (see below)", "FILE"},
      {"recordings-subdir", 0, 0, G_OPTION_ARG_STRING, &subdir,
       "Directory below each mount point that holds the recordings (default: recordings_subdir of [global] in "
       "the camera's recording configuration)",
       "NAME"},
      {"global-config", 0, 0, G_OPTION_ARG_FILENAME, &global_config,
       "The camera's recording configuration (default /etc/recording/global.conf)", "FILE"},
      {"storage", 0, 0, G_OPTION_ARG_STRING_ARRAY, &storages,
       "A storage known without storage events, ID=RECORDING_PATH (repeatable)", "ID=PATH"},
      {"reindex", 0, 0, G_OPTION_ARG_STRING_ARRAY, &reindex,
       "Rebuild the index of storage ID from its metafiles at start (repeatable)", "ID"},
      {"max-age", 0, 0, G_OPTION_ARG_STRING, &max_age, "Retention: delete closed blocks older than this (up to 9223372036854775807; an age past what microseconds "
       "hold keeps every block)",
       "SECONDS"},
      {"max-bytes", 0, 0, G_OPTION_ARG_STRING, &max_bytes,
       "Retention: keep at most this many bytes of blocks per storage", "BYTES"},
      {"min-free", 0, 0, G_OPTION_ARG_STRING, &min_free,
       "Retention: delete the oldest blocks while a storage has less free space", "BYTES"},
      {"retention-interval", 0, 0, G_OPTION_ARG_STRING, &interval,
       "Seconds between retention passes (default 60; 0: only after closed blocks)", "SECONDS"},
      {"recorder-group", 0, 0, G_OPTION_ARG_STRING, &recorder_group,
       "Members of this group may publish recording events, besides root (default recindexer-recorder)", "NAME"},
      {"gap-rebuild-interval", 0, 0, G_OPTION_ARG_STRING, &gap_interval,
       "Seconds between two rebuilds of a storage after missed events (default 30)", "SECONDS"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *ctx = g_option_context_new("- the recording index database service");
  g_option_context_set_summary(ctx, kSummary);
  g_option_context_add_main_entries(ctx, entries, nullptr);
  g_option_context_add_group(ctx, indexerd::outbox_option_group());
  GError *error = nullptr;
  if (!g_option_context_parse(ctx, &argc, &argv, &error)) {
    fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    g_option_context_free(ctx);
    return 2;
  }
  g_option_context_free(ctx);
  if (version) {
    printf("recindexer-indexerd %s\n", RECINDEXER_VERSION);
    return 0;
  }

  indexerd::Options options;
  std::string message;
  int status = 0;
  {
    g_autoptr(GKeyFile) global = g_key_file_new();
    if (g_key_file_load_from_file(global, global_config ? global_config : "/etc/recording/global.conf",
                                  G_KEY_FILE_NONE, nullptr))
      if (g_autofree gchar *v = g_key_file_get_string(global, "global", "recordings_subdir", nullptr))
        options.recordings_subdir = g_strstrip(v);
  }
  if (config && !read_config(config, &options, &message)) {
    fprintf(stderr, "%s: %s\n", config, message.c_str());
    status = 2;
  }
  indexerd::OutboxOptions outbox;
  if (!indexerd::outbox_settings(config, &outbox, &message)) {
    fprintf(stderr, "%s\n", message.c_str());
    status = 2;
  }
  if (state_dir) options.state_dir = state_dir;
  if (subdir) options.recordings_subdir = subdir;
  if (interval) {
    guint64 s = 0;
    if (parse_count(interval, G_MAXUINT, &s, &message)) {
      options.retention_interval_s = static_cast<guint>(s);
    } else {
      fprintf(stderr, "--retention-interval: %s\n", message.c_str());
      status = 2;
    }
  }
  if (recorder_group) options.recorder_group = recorder_group;
  if (gap_interval) {
    guint64 s = 0;
    if (parse_count(gap_interval, G_MAXUINT, &s, &message)) {
      options.gap_rebuild_interval_s = static_cast<guint>(s);
    } else {
      fprintf(stderr, "--gap-rebuild-interval: %s\n", message.c_str());
      status = 2;
    }
  }
  // A maximum age too large for microseconds keeps every block.
  const std::tuple<const char *, gchar *, gint64 *> limits[] = {
      {"--max-age", max_age, &options.retention.max_age_s},
      {"--max-bytes", max_bytes, &options.retention.max_bytes},
      {"--min-free", min_free, &options.retention.min_free_bytes}};
  for (const auto &[flag, text, target] : limits)
    if (text && !parse_size(text, target, &message)) {
      fprintf(stderr, "%s: %s\n", flag, message.c_str());
      status = 2;
    }
  for (gchar **s = storages; s && *s; ++s) {
    const char *eq = strchr(*s, '=');
    if (!eq || eq[1] != '/') {
      fprintf(stderr, "--storage wants ID=/recording/path, not %s\n", *s);
      status = 2;
      continue;
    }
    options.storages.emplace_back(std::string(*s, static_cast<size_t>(eq - *s)), eq + 1);
  }
  for (gchar **s = reindex; s && *s; ++s) options.reindex.emplace_back(*s);
  g_free(state_dir);
  g_free(config);
  g_free(subdir);
  g_free(global_config);
  g_free(recorder_group);
  g_free(max_age);
  g_free(max_bytes);
  g_free(min_free);
  g_free(interval);
  g_free(gap_interval);
  g_strfreev(storages);
  g_strfreev(reindex);
  if (status != 0) return status;

  // The outbox is known before any storage opens; its publisher runs
  // beside the indexer and stops after it.
  indexerd::outbox_configure(outbox);
  std::shared_ptr<indexerd::OutboxPublisher> publisher;
  if (outbox.enabled() && !(publisher = indexerd::outbox_publisher_start(&message))) {
    fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }

  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  const guint term = g_unix_signal_add(SIGTERM, on_signal, loop);
  const guint intr = g_unix_signal_add(SIGINT, on_signal, loop);
  {
    indexerd::Indexer indexer(std::move(options));
    if (!indexer.start(&message)) {
      fprintf(stderr, "%s\n", message.c_str());
      status = 1;
    } else {
      // The loop also ends when the bus name is lost.
      std::pair<indexerd::Indexer *, GMainLoop *> watched(&indexer, loop);
      const guint watch = g_timeout_add(
          200,
          [](gpointer data) -> gboolean {
            auto *pair = static_cast<std::pair<indexerd::Indexer *, GMainLoop *> *>(data);
            if (pair->first->failed()) g_main_loop_quit(pair->second);
            return G_SOURCE_CONTINUE;
          },
          &watched);
      g_main_loop_run(loop);
      g_source_remove(watch);
      status = indexer.failed() ? 1 : 0;
      indexer.stop();
    }
  }
  indexerd::outbox_publisher_stop(publisher);
  if (outbox.enabled()) indexerd::outbox_publisher_release_library();
  g_source_remove(term);
  g_source_remove(intr);
  g_main_loop_unref(loop);
  return status;
}
