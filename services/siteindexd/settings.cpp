// The site indexer's settings file and its checks.
#include "settings.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstring>

namespace siteindexd {
namespace {

// A count of seconds (or milliseconds) within [1, max]; false with *error.
bool read_count(GKeyFile *kf, const char *group, const char *key, gint64 max, gint64 scale, gint64 *out,
                std::string *error) {
  g_autofree gchar *v = g_key_file_get_string(kf, group, key, nullptr);
  if (v == nullptr) return true;
  guint64 n = 0;
  if (!g_ascii_string_to_unsigned(g_strstrip(v), 10, 1, static_cast<guint64>(max), &n, nullptr)) {
    *error = std::string("bad ") + group + "." + key + ": “" + v + "”";
    return false;
  }
  *out = static_cast<gint64>(n) * scale;
  return true;
}

void read_text(GKeyFile *kf, const char *group, const char *key, std::string *out) {
  g_autofree gchar *v = g_key_file_get_string(kf, group, key, nullptr);
  if (v != nullptr) *out = g_strstrip(v);
}

// Whether a libpq connection string names a password (it must come from
// the password file).
bool names_password(const std::string &conninfo, std::string *error) {
  char *err = nullptr;
  PQconninfoOption *opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    *error = std::string("bad postgresql.conninfo: ") + (err ? err : "cannot parse");
    PQfreemem(err);
    return true;
  }
  bool found = false;
  for (PQconninfoOption *o = opts; o->keyword != nullptr; ++o)
    if (strcmp(o->keyword, "password") == 0 && o->val != nullptr) found = true;
  PQconninfoFree(opts);
  if (found) *error = "postgresql.conninfo names a password: keep it in the password file (passfile)";
  return found;
}

}  // namespace

bool valid_name(const std::string &name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name)
    if (!g_ascii_isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string Settings::conninfo() const {
  std::string out;
  auto quoted = [](const std::string &v) {
    std::string q = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') q += '\\';
      q += c;
    }
    return q + "'";
  };
  if (!pg_service.empty()) out += "service=" + quoted(pg_service) + " ";
  if (!pg_conninfo.empty()) out += pg_conninfo + " ";
  if (!pg_passfile.empty()) out += "passfile=" + quoted(pg_passfile) + " ";
  return out + "application_name=recindexer-siteindexd";
}

bool load_settings(const char *path, Settings *s, std::string *error) {
  g_autoptr(GKeyFile) kf = g_key_file_new();
  g_autoptr(GError) gerror = nullptr;
  if (!g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, &gerror)) {
    *error = std::string("cannot read ") + path + ": " + gerror->message;
    return false;
  }
  read_text(kf, "site", "name", &s->site);
  std::string servers;
  read_text(kf, "nats", "servers", &servers);
  if (!servers.empty()) {
    s->nats_servers.clear();
    g_auto(GStrv) parts = g_strsplit(servers.c_str(), ",", -1);
    for (gchar **p = parts; *p; ++p)
      if (*g_strstrip(*p) != '\0') s->nats_servers.emplace_back(*p);
  }
  read_text(kf, "nats", "credentials", &s->nats_credentials);
  read_text(kf, "nats", "ca", &s->nats_ca);
  read_text(kf, "nats", "cert", &s->nats_cert);
  read_text(kf, "nats", "key", &s->nats_key);
  if (g_key_file_has_key(kf, "nats", "tls", nullptr)) s->nats_tls = g_key_file_get_boolean(kf, "nats", "tls", nullptr);
  read_text(kf, "nats", "stream", &s->stream);
  read_text(kf, "nats", "consumer", &s->consumer);
  read_text(kf, "postgresql", "service", &s->pg_service);
  read_text(kf, "postgresql", "conninfo", &s->pg_conninfo);
  read_text(kf, "postgresql", "passfile", &s->pg_passfile);
  gint64 batch = s->batch;
  return read_count(kf, "apply", "batch", 100000, 1, &batch, error) &&
         (s->batch = static_cast<int>(batch), true) &&
         read_count(kf, "apply", "gap_timeout", 86400, 1000, &s->gap_timeout_ms, error) &&
         read_count(kf, "apply", "ack_wait", 86400, 1000, &s->ack_wait_ms, error) &&
         read_count(kf, "apply", "retry_ms", 60000, 1, &s->retry_ms, error);
}

bool check_settings(const Settings &s, std::string *error) {
  if (!valid_name(s.site)) {
    *error = "the site name (site.name) must be letters, digits, '_' and '-' only, not “" + s.site + "”";
    return false;
  }
  if (s.nats_servers.empty()) {
    *error = "no NATS server (nats.servers)";
    return false;
  }
  // A user and password in a URL would sit in the settings or on the
  // command line, and in the client's error messages.
  for (const std::string &url : s.nats_servers) {
    const size_t scheme = url.find("://");
    const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    if (url.find('@', host) < url.find('/', host)) {
      *error = "a NATS server URL names a user: keep the NATS credentials in the credentials file (nats.credentials)";
      return false;
    }
  }
  if (!valid_name(s.consumer) || s.stream.empty()) {
    *error = "bad nats.stream or nats.consumer";
    return false;
  }
  if (names_password(s.pg_conninfo, error)) return false;
  // libpq would take it from the environment before the password file.
  if (g_getenv("PGPASSWORD") != nullptr) {
    *error = "PGPASSWORD is set: keep the password in the password file (passfile) instead";
    return false;
  }
  if (!s.pg_passfile.empty() && !private_file(s.pg_passfile, "the password file", error)) return false;
  if (!s.nats_credentials.empty() && !private_file(s.nats_credentials, "the NATS credentials", error)) return false;
  return true;
}

bool private_file(const std::string &path, const char *what, std::string *error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = std::string("no ") + what + " " + path;
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = std::string(what) + " " + path + " may be read by others: make it mode 0600";
    return false;
  }
  return true;
}

}  // namespace siteindexd
