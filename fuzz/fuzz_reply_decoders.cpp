/* The decoders of the indexer's replies and the response getters, fed
 * replies made from the input bytes: a GVariant of a chosen or given type
 * over the rest of the bytes (g_variant_new_from_bytes, untrusted), used as
 * it is or in its normal form, flattened into a response the way the
 * message layer flattens a reply. Every getter must answer within the
 * values and by their types; whatever the decoders make must keep every
 * path below the storage.
 *
 * Input: decoder (1 byte), flags (1 byte: bit 0 normal form, bits 1-3 the
 * reply type, 7 = a type string follows, ended by a 0 byte; bit 4 the rest
 * is a whole D-Bus message instead), then the serialised value. */
#include <gio/gio.h>

#include <cstring>
#include <string>

#include "dbus/gdbusmsg-private.h"
#include "model/recordingblockentry-private.h"
#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-recordingentry.h"
#include "recindexer.h"
#include "support/fuzz_support.h"
#include "util/identifiers.h"

namespace {

enum Decoder { kEntry, kBlocks, kGroupBlocks, kUtc, kRelative, kInt64, kDecoderCount };

// Flag: the rest of the input is a serialised D-Bus message, whose body
// (of a method return) is the reply.
constexpr uint8_t kWireMessage = 0x10;

// Reply types per decoder: the expected one first, then near misses.
const char *const kTypes[kDecoderCount][7] = {
    {"(ssssssssss)", "(a(ssssssssss))", "(as)", "(sssssssss)", "(ssssvsssss)", "(ssssssssssss)", "(v)"},
    {"(a(sssssss))", "(as)", "(a(ssssss))", "(a(sssssssss))", "(av)", "(a(sssssxs))", "(aas)"},
    {"(a(sssssssss))", "(as)", "(a(sssssss))", "(a(ssssssssss))", "(av)", "(a(sssssssxs))", "(aas)"},
    {"(ss)", "(s)", "(sss)", "(os)", "(xs)", "(vv)", "(as)"},
    {"(xixi)", "(xxxx)", "(iiii)", "(xix)", "(xixii)", "(vvvv)", "(a(xi))"},
    {"(x)", "(i)", "(t)", "(xx)", "(s)", "(v)", "(ax)"},
};

// The leaves of value (whose reference it takes), depth first: the message
// layer's flattening of a reply.
void flatten(GVariant *value, GPtrArray *out) {
  if (!g_variant_is_container(value)) {
    g_ptr_array_add(out, value);
    return;
  }
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; ++i) flatten(g_variant_get_child_value(value, i), out);
  g_variant_unref(value);
}

bool path_stays_below(const gchar *path) {
  if (path == nullptr) return true;
  if (!utils_is_valid_relative_path(path)) return false;
  g_autofree gchar *joined = g_canonicalize_filename(path, "/storage");
  return g_str_has_prefix(joined, "/storage/");
}

// Every path the entry and its blocks name stays below the storage.
void check_entry(RecordingEntry *entry) {
  std::vector<std::string> ids;
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    FUZZ_CHECK(utils_is_valid_path_component(entry->recording_id), "recording id '%s'",
               entry->recording_id.get());
    const gchar *base = recording_entry_get_base_path_locked(entry);
    FUZZ_CHECK(base == nullptr || path_stays_below(base), "base path '%s'", base);
    for (GList *l = entry->blocks; l; l = l->next) {
      auto *block = static_cast<RecordingBlockEntry *>(l->data);
      g_autoptr(GMutexLocker) block_locker = g_mutex_locker_new(&block->mutex);
      FUZZ_CHECK(utils_is_valid_path_component(block->block_id), "block id '%s'", block->block_id.get());
      FUZZ_CHECK(block->base_path.get() == nullptr || path_stays_below(block->base_path), "block dir %s",
                 block->base_path.get());
      FUZZ_CHECK(block->recording_path.get() == nullptr || path_stays_below(block->recording_path),
                 "recording path '%s'", block->recording_path.get());
      ids.emplace_back(block->block_id);
    }
  }
  g_autofree gchar *metafile = recording_entry_get_metafile_filename(entry);
  FUZZ_CHECK(metafile == nullptr || path_stays_below(metafile), "metafile '%s'", metafile);
  for (const std::string &id : ids) {
    gchar *storage = nullptr;
    g_autofree gchar *name = recording_entry_get_block_filename(entry, id.c_str(), &storage);
    g_free(storage);
    FUZZ_CHECK(name == nullptr || path_stays_below(name), "block file '%s'", name);
  }
}

void write_file(const char *dir, const char *name, const std::string &seed) {
  g_autofree gchar *path = g_build_filename(dir, name, nullptr);
  FUZZ_CHECK(g_file_set_contents(path, seed.data(), static_cast<gssize>(seed.size()), nullptr), "cannot write %s",
             path);
}

// One seed: decoder, flags, [type string], the serialised reply.
void write_seed(const char *dir, const char *name, Decoder decoder, guint8 flags, GVariant *reply,
                const char *type_text = nullptr) {
  g_variant_ref_sink(reply);
  std::string seed;
  seed.push_back(static_cast<char>(decoder));
  seed.push_back(static_cast<char>(flags));
  if (type_text) seed.append(type_text, std::strlen(type_text) + 1);
  seed.append(static_cast<const char *>(g_variant_get_data(reply)), g_variant_get_size(reply));
  g_variant_unref(reply);
  write_file(dir, name, seed);
}

// A seed of the same reply as the method return that carries it.
void write_message_seed(const char *dir, const char *name, Decoder decoder, GVariant *reply) {
  GDBusMessage *message = g_dbus_message_new();
  g_dbus_message_set_message_type(message, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
  g_dbus_message_set_reply_serial(message, 7);
  g_dbus_message_set_body(message, reply);
  gsize size = 0;
  guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  FUZZ_CHECK(blob != nullptr, "no blob for %s", name);
  std::string seed;
  seed.push_back(static_cast<char>(decoder));
  seed.push_back(static_cast<char>(kWireMessage));
  seed.append(reinterpret_cast<const char *>(blob), size);
  g_free(blob);
  g_object_unref(message);
  write_file(dir, name, seed);
}

// The seed corpus: one well-formed reply per decoder, and a few near ones.
void write_seeds(const char *dir) {
  const char *start = "2023-11-14T22:13:20Z";
  const char *stop = "2023-11-14T22:23:20.250000Z";
  write_seed(dir, "entry", kEntry, 0,
             g_variant_new("(ssssssssss)", "SD_DISK", start, stop, "20231114/22/REC1", "REC1", "", "trigger", "event",
                           "", "type"));
  write_seed(dir, "entry-normal-no-base-path", kEntry, 1,
             g_variant_new("(ssssssssss)", "SD_DISK", start, "", "", "20231114_221320_1A2B", "", "", "", "", ""));
  write_seed(dir, "entry-dotdot-base-path", kEntry, 0,
             g_variant_new("(ssssssssss)", "SD_DISK", start, stop, "../../etc", "REC1", "", "t", "e", "", "y"));
  write_seed(dir, "blocks", kBlocks, 0,
             g_variant_new_parsed("([('SD_DISK', %s, %s, '20231114_22/B1.mkv', 'B1', '', ''),"
                                  " ('NAS', %s, '', '20231114_22/B2.mkv', 'B2', '', '')],)",
                                  start, stop, stop));
  write_seed(dir, "group-blocks", kGroupBlocks, 1,
             g_variant_new_parsed("([('SD_DISK', 'B1', '20231114_22/B1.mkv', 'REC1', '20231114/22/REC1', %s, %s, '',"
                                  " ''), ('SD_DISK', 'B2', '20231114_23', 'REC2', '', %s, 'x', '', '')],)",
                                  start, stop, stop));
  write_seed(dir, "blocks-own-type", kBlocks, 7 << 1,
             g_variant_new_parsed("([('SD_DISK', %s, %s, '20231114_22/B1.mkv', 'B1', '', '')],)", start, stop),
             "(a(sssssss))");
  write_seed(dir, "utc", kUtc, 0, g_variant_new("(ss)", start, stop));
  write_seed(dir, "relative", kRelative, 0,
             g_variant_new("(xixi)", G_GINT64_CONSTANT(-5), 250000, G_GINT64_CONSTANT(600), 0));
  write_seed(dir, "int64", kInt64, 0, g_variant_new("(x)", G_GINT64_CONSTANT(123456789)));
  write_message_seed(dir, "message-entry", kEntry,
                     g_variant_new("(ssssssssss)", "SD_DISK", start, stop, "", "REC2", "", "t", "e", "", "y"));
  write_message_seed(dir, "message-blocks", kBlocks,
                     g_variant_new_parsed("([('SD_DISK', %s, %s, '20231114_22/B1.mkv', 'B1', '', '')],)", start,
                                          stop));
  write_message_seed(dir, "message-relative", kRelative,
                     g_variant_new("(xixi)", G_GINT64_CONSTANT(5), 0, G_GINT64_CONSTANT(65), 500000));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_environment();
  // FUZZ_WRITE_SEEDS=<dir>: writes the seed corpus there and ends.
  if (const char *dir = g_getenv("FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteReader in(data, size);
  const auto decoder = static_cast<Decoder>(in.byte() % kDecoderCount);
  const uint8_t flags = in.byte();
  const bool normal = flags & 1;
  const unsigned type_choice = (flags >> 1) & 7;
  GVariant *value = nullptr;
  if (flags & kWireMessage) {
    // The reply as it comes off the bus: a whole D-Bus message.
    const std::string blob = in.rest();
    GDBusMessage *message = g_dbus_message_new_from_blob(
        reinterpret_cast<guchar *>(const_cast<char *>(blob.data())), blob.size(), G_DBUS_CAPABILITY_FLAGS_NONE,
        nullptr);
    if (!message) return 0;
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      GVariant *body = g_dbus_message_get_body(message);
      value = body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
    }
    g_object_unref(message);
    if (!value) return 0;
  } else {
    std::string type_text = type_choice < 7 ? kTypes[decoder][type_choice] : in.text(64);
    if (!g_variant_type_string_is_valid(type_text.c_str())) return 0;
    const GVariantType *type = G_VARIANT_TYPE(type_text.c_str());
    if (!g_variant_type_is_definite(type)) return 0;
    const std::string payload = in.rest();
    GBytes *bytes = g_bytes_new(payload.data(), payload.size());
    value = g_variant_ref_sink(g_variant_new_from_bytes(type, bytes, FALSE));
    g_bytes_unref(bytes);
  }
  if (normal) {
    GVariant *normal_form = g_variant_get_normal_form(value);
    g_variant_unref(value);
    value = normal_form;
  }
  // A reply is always a tuple.
  if (!g_variant_type_is_tuple(g_variant_get_type(value))) {
    GVariant *tuple = g_variant_ref_sink(g_variant_new_tuple(&value, 1));
    g_variant_unref(value);
    value = tuple;
  }

  GdbusMsgResp *resp = gdbus_msg_resp_new_error(nullptr, nullptr);
  resp->reply = value;
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; ++i) flatten(g_variant_get_child_value(value, i), resp->values);

  // The response's getters at every position, and just past the end.
  const guint count = gdbus_msg_get_nbr_parameters(resp);
  FUZZ_CHECK(count == resp->values->len, "%u values counted, %u held", count, resp->values->len);
  for (guint i = 0; i <= count; ++i) {
    const gchar *text = gdbus_msg_get_string(resp, i);
    gint64 v64 = 7;
    gint32 v32 = 7;
    const gboolean is64 = gdbus_msg_get_int64(resp, i, &v64);
    const gboolean is32 = gdbus_msg_get_int32(resp, i, &v32);
    FUZZ_CHECK(i < count || (text == nullptr && !is64 && !is32), "a value past the end at %u", i);
    FUZZ_CHECK(!(is64 && is32) && !(text && (is64 || is32)), "value %u has two types", i);
    FUZZ_CHECK(is64 || v64 == 7, "a failed getter changed its output");
    FUZZ_CHECK(is32 || v32 == 7, "a failed getter changed its output");
    if (text) FUZZ_CHECK(g_utf8_validate(text, -1, nullptr), "value %u is not UTF-8", i);
  }

  GTimeVal start = {1700000000, 0};
  GTimeVal from, to;
  switch (decoder) {
    case kEntry:
      if (RecordingEntry *entry = dbus_to_recording_entry(resp)) {
        check_entry(entry);
        g_object_unref(entry);
      }
      break;
    case kBlocks:
    case kGroupBlocks: {
      RecordingEntry *entry = recording_entry_new("20231114_221320_1234", "fuzz", &start);
      if (decoder == kGroupBlocks) recording_entry_add_to_recording_group(entry, "group");
      {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
        if (decoder == kBlocks)
          dbus_to_recording_block_list(entry, resp);
        else
          dbus_to_recording_group_block_list(entry, resp);
      }
      check_entry(entry);
      g_object_unref(entry);
      break;
    }
    case kUtc:
      dbus_to_utc_time(resp, &from, &to);
      break;
    case kRelative:
      if (dbus_to_relative_time(resp, &from, &to))
        FUZZ_CHECK(gdbus_msg_get_nbr_parameters(resp) == 4, "relative time from %u values",
                   gdbus_msg_get_nbr_parameters(resp));
      break;
    case kInt64: {
      gint64 v = 0;
      dbus_to_int64(resp, &v);
      break;
    }
    case kDecoderCount:
      break;
  }
  gdbus_msg_resp_free(resp);
  return 0;
}
