// The outbox's settings: the [outbox] group of the configuration file and
// the flags of the same names, which override it.
#include <cstdio>
#include <cstring>

#include "count_text.h"
#include "outbox.h"
#include "outbox_publisher.h"

namespace indexerd {

namespace {

// Flag values, owned by the option parser's caller until outbox_settings().
gchar *flag_site = nullptr, *flag_camera = nullptr, *flag_creds = nullptr, *flag_ca = nullptr,
      *flag_cert = nullptr, *flag_key = nullptr, *flag_max = nullptr, *flag_status = nullptr,
      *flag_replicas = nullptr;
gchar **flag_urls = nullptr;

const GOptionEntry kEntries[] = {
    {"site", 0, 0, G_OPTION_ARG_STRING, &flag_site, "Publish the index's changes to this site (off when unset)", "NAME"},
    {"camera", 0, 0, G_OPTION_ARG_STRING, &flag_camera, "This camera's name at the site", "NAME"},
    {"nats-url", 0, 0, G_OPTION_ARG_STRING_ARRAY, &flag_urls,
     "A NATS server of the site (repeatable, or comma-separated)", "URL"},
    {"nats-creds", 0, 0, G_OPTION_ARG_FILENAME, &flag_creds,
     "NATS credentials: a .creds file, or user= and password= lines; readable by the service alone", "FILE"},
    {"nats-ca", 0, 0, G_OPTION_ARG_FILENAME, &flag_ca, "TLS: the CA certificates the servers are checked with", "FILE"},
    {"nats-cert", 0, 0, G_OPTION_ARG_FILENAME, &flag_cert, "TLS: this camera's certificate chain", "FILE"},
    {"nats-key", 0, 0, G_OPTION_ARG_FILENAME, &flag_key, "TLS: the key of the certificate", "FILE"},
    {"outbox-max", 0, 0, G_OPTION_ARG_STRING, &flag_max,
     "Entries an outbox holds before they become one resync (default 100000)", "N"},
    {"nats-status-interval", 0, 0, G_OPTION_ARG_STRING, &flag_status,
     "Seconds between two status messages to the site (default 30)", "SECONDS"},
    {"nats-stream-replicas", 0, 0, G_OPTION_ARG_STRING, &flag_replicas,
     "Replicas of the stream when the indexer has to create it (default 3)", "N"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

void take(gchar **flag, std::string *target) {
  if (*flag) *target = *flag;
  g_free(*flag);
  *flag = nullptr;
}

void add_urls(const char *text, std::vector<std::string> *urls) {
  g_auto(GStrv) parts = g_strsplit(text, ",", -1);
  for (gchar **p = parts; *p; ++p)
    if (*g_strstrip(*p)) urls->emplace_back(*p);
}

bool number(const std::string &text, const char *what, guint64 min, guint64 max, guint64 *out, std::string *error) {
  std::string why;
  if (parse_count_text(text.c_str(), min, max, out, &why)) return true;
  *error = std::string(what) + ": " + why;
  return false;
}

}  // namespace

GOptionGroup *outbox_option_group() {
  GOptionGroup *group = g_option_group_new("outbox", "Publishing the index's changes to the site:",
                                           "Show the options of the site's outbox", nullptr, nullptr);
  g_option_group_add_entries(group, kEntries);
  return group;
}

bool outbox_settings(const char *config_path, OutboxOptions *o, std::string *error) {
  std::string urls, max = std::to_string(o->max_entries), status = std::to_string(o->status_interval_s),
                    replicas = std::to_string(o->stream_replicas);
  if (config_path) {
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, config_path, G_KEY_FILE_NONE, nullptr)) {
      const std::pair<const char *, std::string *> keys[] = {
          {"site", &o->site},           {"camera", &o->camera},       {"nats_url", &urls},
          {"nats_creds", &o->creds_file}, {"nats_ca", &o->ca_file},   {"nats_cert", &o->cert_file},
          {"nats_key", &o->key_file},   {"max_entries", &max},        {"status_interval", &status},
          {"stream_replicas", &replicas}};
      for (const auto &[key, target] : keys)
        if (g_autofree gchar *v = g_key_file_get_string(kf, "outbox", key, nullptr)) *target = g_strstrip(v);
    }
  }
  take(&flag_site, &o->site);
  take(&flag_camera, &o->camera);
  take(&flag_creds, &o->creds_file);
  take(&flag_ca, &o->ca_file);
  take(&flag_cert, &o->cert_file);
  take(&flag_key, &o->key_file);
  take(&flag_max, &max);
  take(&flag_status, &status);
  take(&flag_replicas, &replicas);
  if (flag_urls) urls.clear();
  for (gchar **u = flag_urls; u && *u; ++u) urls += std::string(urls.empty() ? "" : ",") + *u;
  g_strfreev(flag_urls);
  flag_urls = nullptr;
  add_urls(urls.c_str(), &o->urls);
  if (!o->enabled()) return true;
  // Names go into subjects and message ids: only safe characters.
  if (!outbox_name_ok(o->site)) return *error = "--site wants [A-Za-z0-9_-]+, not " + o->site, false;
  if (!outbox_name_ok(o->camera)) return *error = "--camera wants [A-Za-z0-9_-]+, not '" + o->camera + "'", false;
  if (o->urls.empty()) return *error = "--site wants --nats-url", false;
  guint64 v = 0;
  if (!number(max, "--outbox-max", 1, G_MAXINT64 / 4, &v, error)) return false;
  o->max_entries = static_cast<gint64>(v);
  if (!number(status, "--nats-status-interval", 1, 86400, &v, error)) return false;
  o->status_interval_s = static_cast<guint>(v);
  if (!number(replicas, "--nats-stream-replicas", 1, 5, &v, error)) return false;
  o->stream_replicas = static_cast<int>(v);
  if (!o->creds_file.empty() && !outbox_creds_file_ok(o->creds_file, error)) return false;
  if (!o->cert_file.empty() && o->key_file.empty()) return *error = "--nats-cert wants --nats-key", false;
  if (!outbox_publisher_available()) return *error = "--site: this build has no NATS support", false;
  return true;
}

}  // namespace indexerd
