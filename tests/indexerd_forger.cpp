// A peer on the private bus that forges event service signals, for the
// indexer service's trust tests; run as any user.
//
//   indexerd_forger COUNT PRODUCER STEP KEY=VALUE...
//     emits COUNT Event signals of producer PRODUCER on one connection of
//     its own, the sequence growing by STEP from 1 (STEP 2 skips one number
//     each time), each carrying the KEY=VALUE entries ("%n" in a value is
//     replaced by the event's index). Prints its unique name, then "sent"
//     once the bus has routed them all, and keeps the connection until its
//     standard input ends, so its credentials can still be asked.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string expand(const char *value, guint64 n) {
  std::string out = value;
  for (size_t at = out.find("%n"); at != std::string::npos; at = out.find("%n", at))
    out.replace(at, 2, std::to_string(n));
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: indexerd_forger COUNT PRODUCER STEP KEY=VALUE...\n");
    return 2;
  }
  const guint64 count = g_ascii_strtoull(argv[1], nullptr, 10);
  const char *producer = argv[2];
  const guint64 step = g_ascii_strtoull(argv[3], nullptr, 10);
  const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  GError *error = nullptr;
  GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    fprintf(stderr, "indexerd_forger: %s\n", error->message);
    return 1;
  }
  printf("%s\n", g_dbus_connection_get_unique_name(bus));
  fflush(stdout);
  for (guint64 n = 0; n < count; ++n) {
    const char *routed[4] = {"", "", "", ""};
    const char *const routed_keys[4] = {"Category", "EventName", "topic0", "topic1"};
    std::string values[64];
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a(sss)"));
    for (int i = 4; i < argc && i - 4 < 64; ++i) {
      const char *eq = strchr(argv[i], '=');
      if (!eq) continue;
      const std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
      std::string &value = values[i - 4];
      value = expand(eq + 1, n);
      for (int r = 0; r < 4; ++r)
        if (key == routed_keys[r]) routed[r] = value.c_str();
      g_variant_builder_add(&entries, "(sss)", key.c_str(), "", value.c_str());
    }
    GVariant *event = g_variant_new("(ssssstta(sss)s)", routed[0], routed[1], routed[2], routed[3], producer,
                                    G_GUINT64_CONSTANT(7), 1 + n * step, &entries, "");
    if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/quor/EventService", "com.quor.EventService", "Event", event,
                                       &error)) {
      fprintf(stderr, "indexerd_forger: %s\n", error->message);
      return 1;
    }
  }
  // The bus answers in order: every signal is routed once this returns.
  GVariant *id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!id) {
    fprintf(stderr, "indexerd_forger: %s\n", error->message);
    return 1;
  }
  g_variant_unref(id);
  printf("sent\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  g_object_unref(bus);
  return 0;
}
