// A peer for the trust tests, run as one user or another on the system-like
// bus (DBUS_SYSTEM_BUS_ADDRESS). Each command prints one line per answer:
// "ok", or "error NAME" with the D-Bus error name.
//
//   call DEST PATH IFACE METHOD [ARGS]   a method call; IFACE "-" sends none;
//                                        ARGS a GVariant text of a tuple;
//                                        "ok REPLY" with the reply's text
//   emit TOKEN PATH IFACE MEMBER [ARGS]  a signal, then the marker signal
//                                        com.quor.TrustTest.Marker (TOKEN), so
//                                        a listener knows that everything
//                                        before it has arrived; "ok" once sent
//   own NAME                             asks for the name
//   record STORAGE COUNT                 COUNT recordings through the library,
//                                        one after the other, each with two
//                                        blocks and open until a stop request
//                                        ends it: "recording ID", then
//                                        "stopped REASON"
#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "recindexer.h"

namespace {

constexpr int kTimeoutMs = 10000;

GDBusConnection *connect_bus() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  GDBusConnection *bus = address ? g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error) : nullptr;
  if (bus == nullptr) std::fprintf(stderr, "trust_peer: no bus: %s\n", error->message);
  return bus;
}

void print_result(const GError *error, GVariant *reply = nullptr) {
  if (error == nullptr) {
    g_autofree gchar *text = reply ? g_variant_print(reply, FALSE) : nullptr;
    std::printf("ok%s%s\n", text ? " " : "", text ? text : "");
    return;
  }
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  std::printf("error %s\n", name ? name : error->message);
}

// ARGS as a tuple; nullptr when there are none.
GVariant *parse_args(int argc, char **argv, int at) {
  if (at >= argc) return nullptr;
  g_autoptr(GError) error = nullptr;
  GVariant *v = g_variant_parse(nullptr, argv[at], nullptr, nullptr, &error);
  if (v == nullptr) std::fprintf(stderr, "trust_peer: bad arguments %s: %s\n", argv[at], error->message);
  return v;
}

int cmd_call(GDBusConnection *bus, int argc, char **argv) {
  if (argc < 6) return 2;
  const char *iface = std::strcmp(argv[4], "-") == 0 ? nullptr : argv[4];
  GVariant *args = parse_args(argc, argv, 6);
  if (argc > 6 && args == nullptr) return 2;
  // A message of its own: a call may leave the interface out.
  g_autoptr(GDBusMessage) call = g_dbus_message_new_method_call(argv[2], argv[3], iface, argv[5]);
  if (args != nullptr) g_dbus_message_set_body(call, args);
  g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync(
      bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kTimeoutMs, nullptr, nullptr, &error);
  if (reply != nullptr && g_dbus_message_to_gerror(reply, &error)) g_clear_object(&reply);
  print_result(error, reply ? g_dbus_message_get_body(reply) : nullptr);
  return 0;
}

int cmd_emit(GDBusConnection *bus, int argc, char **argv) {
  if (argc < 6) return 2;
  GVariant *args = parse_args(argc, argv, 6);
  if (argc > 6 && args == nullptr) return 2;
  g_autoptr(GError) error = nullptr;
  // The bus drops a signal it refuses without telling the sender (signals
  // expect no reply); only the listeners can tell.
  const bool sent = g_dbus_connection_emit_signal(bus, nullptr, argv[3], argv[4], argv[5], args, &error) &&
                    g_dbus_connection_emit_signal(bus, nullptr, "/com/quor/TrustTest", "com.quor.TrustTest",
                                                  "Marker", g_variant_new("(s)", argv[2]), &error) &&
                    g_dbus_connection_flush_sync(bus, nullptr, &error);
  print_result(sent ? nullptr : error);
  return 0;
}

int cmd_own(GDBusConnection *bus, int argc, char **argv) {
  if (argc != 3) return 2;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", argv[2], 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) g_variant_get(reply, "(u)", &result);
  if (reply != nullptr && result != 1 /* PRIMARY_OWNER */)
    std::printf("error not-primary-owner-%u\n", result);
  else
    print_result(error);
  return 0;
}

// ---- record ----

std::atomic<int> stops{0};
gchar *stop_reason = nullptr;  // written before stops grows

void on_stop(RecordingEntry *, const gchar *reason, gpointer) noexcept {
  g_free(stop_reason);
  stop_reason = g_strdup(reason);
  stops++;
}

bool iterate_until(bool (*done)(const void *), const void *data, int seconds) {
  const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done(data)) {
    if (g_get_monotonic_time() > deadline) return false;
    // Wakes at least every 10 ms, for conditions that other threads change.
    GSource *tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

bool write_media(const gchar *name) {
  g_autofree gchar *path = g_strdup_printf("%s.mkv", name);
  char data[2048] = "\x1A\x45\xDF\xA3";
  return g_file_set_contents(path, data, sizeof data, nullptr);
}

// One recording with two one-minute blocks in the past, kept open until a
// stop request arrives.
bool record_one(const char *storage, int seen_stops) {
  GTimeVal start;
  g_get_current_time(&start);
  start.tv_sec = (start.tv_sec / 60 - 10) * 60;
  start.tv_usec = 0;
  RecordingEntry *entry = rec_indexer_new_recording(nullptr, storage, &start);
  if (entry == nullptr) return false;
  const gulong handler = rec_indexer_add_recording_entry_stop_recording_callback(entry, on_stop, nullptr, nullptr);
  rec_indexer_add_source(entry, "trust-camera");
  // Announces the recording (CreateRecording, StartedRecording).
  rec_indexer_add_trigger_data(entry, "Trust", "continuous", "Continuous");
  GTimeVal t = start;
  bool ok = true;
  for (int i = 0; i < 2 && ok; i++) {
    GTimeVal end = t;
    end.tv_sec += 60;
    g_autofree gchar *block = rec_indexer_get_new_recording_block(entry, &t);
    g_autofree gchar *name = block ? rec_indexer_get_recording_block_filename(entry, block) : nullptr;
    ok = name && write_media(name) && rec_indexer_set_recording_block_stop_time(entry, block, &end);
    t = end;
  }
  g_autofree gchar *id = nullptr;
  g_object_get(entry, "recording_id", &id, nullptr);
  std::printf("recording %s\n", ok ? id : "failed");
  std::fflush(stdout);
  struct Want {
    int stops;
  } want{seen_stops + 1};
  const bool stopped = ok && iterate_until([](const void *w) { return stops.load() >= static_cast<const Want *>(w)->stops; },
                                           &want, 60);
  if (stopped) std::printf("stopped %s\n", stop_reason);
  std::fflush(stdout);
  rec_indexer_set_recording_stop_time(entry, &t);
  rec_indexer_remove_recording_entry_stop_recording_callback(entry, handler);
  g_object_unref(entry);
  return stopped;
}

int cmd_record(int argc, char **argv) {
  if (argc != 4) return 2;
  const char *storage = argv[2];
  const int count = atoi(argv[3]);
  g_autoptr(GError) error = nullptr;
  if (!rec_indexer_init("trust-recorder", &error)) {
    std::fprintf(stderr, "trust_peer: the library did not start: %s\n", error->message);
    return 1;
  }
  int status = 0;
  if (!iterate_until([](const void *s) { return rec_indexer_is_writable(static_cast<const char *>(s)) != FALSE; },
                     storage, 30)) {
    std::printf("not writable\n");
    status = 1;
  }
  for (int i = 0; i < count && status == 0; i++)
    if (!record_one(storage, i)) status = 1;
  iterate_until([](const void *) { return rec_indexer_is_busy() == FALSE; }, nullptr, 30);
  rec_indexer_cleanup();
  g_free(stop_reason);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "record") return cmd_record(argc, argv);
  g_autoptr(GDBusConnection) bus = connect_bus();
  if (bus == nullptr) return 1;
  int status = 2;
  if (command == "call")
    status = cmd_call(bus, argc, argv);
  else if (command == "emit")
    status = cmd_emit(bus, argc, argv);
  else if (command == "own")
    status = cmd_own(bus, argc, argv);
  std::fflush(stdout);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  return status;
}
