// The site indexer's settings: a GLib key file, then the command line.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace siteindexd {

struct Settings {
  std::string site;                       // [site] name
  std::vector<std::string> nats_servers;  // [nats] servers, URLs separated by commas
  std::string nats_credentials;           // [nats] credentials: a .creds file (JWT and seed), or
                                          // user= and password= lines; mode 0600 or stricter
  std::string nats_ca, nats_cert, nats_key;  // [nats] ca, cert, key: TLS files
  bool nats_tls = false;                  // [nats] tls: require TLS (implied by ca/cert)
  std::string stream = "RECINDEXER";      // [nats] stream
  std::string consumer = "recindexer-siteindexd";  // [nats] consumer: the durable's name
  std::string pg_service;                 // [postgresql] service: a libpq service name
  std::string pg_conninfo;                // [postgresql] conninfo: libpq keywords, no password
  std::string pg_passfile;                // [postgresql] passfile: mode 0600 or stricter
  int batch = 500;                        // [apply] batch: changes per transaction at most
  gint64 gap_timeout_ms = 60000;          // [apply] gap_timeout: seconds before a resync is asked
  gint64 ack_wait_ms = 30000;             // [apply] ack_wait: seconds before the stream redelivers
  gint64 retry_ms = 250;                  // [apply] retry_ms: redelivery delay of a change held back

  // The libpq connection string: the service, the keywords and the
  // password file, with the program's application name.
  std::string conninfo() const;
  // The consumer's subject filter, recindexer.<site>.>
  std::string filter() const { return "recindexer." + site + ".>"; }
};

// A site or camera name: [A-Za-z0-9_-]+.
bool valid_name(const std::string &name);

// Reads the key file at path into *s; false with *error.
bool load_settings(const char *path, Settings *s, std::string *error);
// Checks what the settings must hold before the start: a valid site name,
// a server, no password in the connection string or PGPASSWORD, a password file that no
// one else may read. false with *error.
bool check_settings(const Settings &s, std::string *error);
// A file of secrets: a regular file that only its owner may read or write.
bool private_file(const std::string &path, const char *what, std::string *error);

}  // namespace siteindexd
