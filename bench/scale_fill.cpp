// Fills an indexer state directory (and optionally the storage's files) at
// scale: one transaction of the service's own Store inserts, cached by size.
#include "scale_fill.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "common.h"
#include "store.h"

#ifndef RECBENCH_SCALE_CACHE_DIR
#define RECBENCH_SCALE_CACHE_DIR "scale-cache"
#endif

namespace recbench {

namespace {

constexpr gint64 kT0 = G_GINT64_CONSTANT(1709287200);  // 2024-03-01T10:00:00Z
constexpr gint64 kBlockSeconds = 60;
constexpr gint64 kMemberGapSeconds = 600;  // between the two members of a group
constexpr size_t kMediaBytes = 64;
// Bumped whenever the layout below changes, so old caches are not used.
constexpr const char kLayoutVersion[] = "v2";
constexpr const char kIdentityFile[] = ".recindexer-identity";

// Local-time names, as the library makes them ("%Y%m%d_%H%M%S" and its
// pieces), without GDateTime: the fill formats millions of them.
enum class Name { kSecond, kHourDir, kDayHour };

std::string local(gint64 seconds, Name name) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm p;
  localtime_r(&t, &p);
  char text[64];
  const int y = p.tm_year + 1900, mo = p.tm_mon + 1;
  switch (name) {
    case Name::kSecond:
      g_snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", y, mo, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
      break;
    case Name::kHourDir:
      g_snprintf(text, sizeof text, "%04d%02d%02d/%02d/", y, mo, p.tm_mday, p.tm_hour);
      break;
    case Name::kDayHour:
      g_snprintf(text, sizeof text, "%04d%02d%02d_%02d", y, mo, p.tm_mday, p.tm_hour);
      break;
  }
  return text;
}

std::string iso(gint64 seconds) { return indexerd::to_iso(seconds * G_USEC_PER_SEC); }

bool last_block_open(const ScaleRecording &r, gint64 i) { return r.running && i + 1 == r.blocks; }

std::string block_xml(const ScaleStorage &s, const ScaleRecording &r, gint64 i, const std::string &id) {
  const gint64 start = scale_block_start(s, r, i) / G_USEC_PER_SEC;
  std::string xml = "<RecordingBlock RecordingBlockToken=\"" + id + "\" ><RecordingToken>" +
                    r.id + "</RecordingToken><StartTime>" + iso(start) + "</StartTime>";
  if (!last_block_open(r, i)) xml += "<StopTime>" + iso(start + kBlockSeconds) + "</StopTime>";
  return xml + "<Status>Complete</Status></RecordingBlock>";
}

std::string recording_xml(const ScaleRecording &r) {
  std::string xml = "<Recording RecordingToken=\"" + r.id + "\" ><RecordingGroup>" + r.group +
                    "</RecordingGroup><SourceToken>src</SourceToken><StartTime>" + iso(r.start_us / G_USEC_PER_SEC) +
                    "</StartTime>";
  if (!r.running) xml += "<StopTime>" + iso(r.stop_us / G_USEC_PER_SEC) + "</StopTime>";
  return xml + "<Content></Content><Application>QuorCamera</Application><CustomAttributes><TriggerTrigger>t"
               "</TriggerTrigger><TriggerName>e</TriggerName><TriggerType>y</TriggerType></CustomAttributes>"
               "</Recording>";
}

bool write_file(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

std::string cache_root() {
  const char *env = g_getenv("RECBENCH_SCALE_CACHE");
  return env && env[0] ? env : RECBENCH_SCALE_CACHE_DIR;
}

std::string identity(gint64 blocks) { return std::string("scale-") + kLayoutVersion + "-" + std::to_string(blocks); }

// The database of the layout, written in one transaction to db_path.
bool make_db(const ScaleStorage &s, const std::string &db_path, std::string *error) {
  bool fresh = false;
  std::unique_ptr<indexerd::Store> store = indexerd::Store::open(db_path, &fresh, error);
  if (!store || !store->begin()) return false;
  bool ok = true;
  for (const ScaleRecording &r : s.recordings) {
    indexerd::RecordingRow row;
    row.recording_id = r.id;
    row.base_path = r.base_path;
    row.group_id = r.group;
    row.source = "src";
    row.trigger_name = "t";
    row.event_name = "e";
    row.trigger_type = "y";
    row.start = r.start_us;
    row.has_stop = !r.running;
    row.stop = r.stop_us;
    ok = ok && store->put_recording_meta(row);
    for (gint64 i = 0; ok && i < r.blocks; ++i) {
      indexerd::BlockRow b;
      b.path = scale_block_path(s, r, i);
      b.block_id = b.path.substr(b.path.rfind('/') + 1);
      b.start = scale_block_start(s, r, i);
      b.has_stop = !last_block_open(r, i);
      b.stop = b.start + s.block_us;
      // As a rebuild measures it: the media file and the metafile.
      b.size = b.has_stop ? static_cast<gint64>(kMediaBytes + block_xml(s, r, i, b.block_id).size()) : 0;
      ok = store->put_blocks_meta(r.id, {b});
    }
  }
  ok = ok && store->set_meta("identity", identity(s.blocks)) && store->set_meta("clean", "1");
  if (!ok || !store->commit()) {
    *error = store->write_error();
    store->rollback();
    return false;
  }
  return true;
}

// The storage's directories and files below root.
bool make_files(const ScaleStorage &s, const std::string &root, std::string *error) {
  const std::string media(kMediaBytes, 'm');
  for (const ScaleRecording &r : s.recordings) {
    const std::string base = root + "/" + r.base_path;
    if (g_mkdir_with_parents(base.c_str(), 0755) != 0 || !write_file(base + "/recording.xml", recording_xml(r)))
      return *error = "cannot write " + base, false;
    std::string made_dir;
    for (gint64 i = 0; i < r.blocks; ++i) {
      const std::string path = base + "/" + scale_block_path(s, r, i);
      const std::string dir = path.substr(0, path.rfind('/'));
      if (dir != made_dir && g_mkdir_with_parents(dir.c_str(), 0755) != 0)
        return *error = "cannot create " + dir, false;
      made_dir = dir;
      if (!write_file(path + ".xml", block_xml(s, r, i, path.substr(path.rfind('/') + 1))) || !write_file(path + ".mkv", media))
        return *error = "cannot write " + path, false;
    }
  }
  return true;
}

bool copy_file(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out.flush());
}

bool run(const std::vector<std::string> &args, std::string *error) {
  std::vector<const gchar *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  gint status = 0;
  GError *gerror = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                    nullptr, nullptr, &status, &gerror) ||
      !g_spawn_check_exit_status(status, &gerror)) {
    *error = args[0] + ": " + (gerror ? gerror->message : "failed");
    if (gerror) g_error_free(gerror);
    return false;
  }
  return true;
}

// Makes <dir>/<name> through a temporary beside it, so that a run cut short
// or a second process never leaves half of one in the cache.
template <typename Make>
bool cached(const std::string &dir, const std::string &name, Make make, std::string *error) {
  const std::string done = dir + "/" + name;
  if (g_file_test(done.c_str(), G_FILE_TEST_EXISTS)) return true;
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) return *error = "cannot create " + dir, false;
  const std::string temp = done + ".tmp" + std::to_string(getpid());
  run({"rm", "-rf", temp}, error);
  if (!make(temp)) {
    run({"rm", "-rf", temp}, error);
    return false;
  }
  if (g_rename(temp.c_str(), done.c_str()) != 0 && !g_file_test(done.c_str(), G_FILE_TEST_EXISTS))
    return *error = "cannot rename " + temp, false;
  run({"rm", "-rf", temp}, error);  // another process made it first
  return true;
}

}  // namespace

ScaleStorage scale_layout(gint64 blocks) {
  ScaleStorage s;
  s.blocks = blocks;
  s.block_us = kBlockSeconds * G_USEC_PER_SEC;
  // Names of their own per size, so that storages of several sizes can be
  // indexed side by side by one service.
  const std::string size = std::to_string(blocks);
  const std::string groups[] = {"", "", "", "", "grpA" + size, "grpA" + size, "grpB" + size, "grpB" + size};
  const int tag = static_cast<int>(size.size()) * 10 + (size[0] - '0');
  gint64 first = 0, member_end = 0;
  for (int i = 0; i < 8; ++i) {
    ScaleRecording r;
    r.group = groups[i];
    r.blocks = blocks / 8 + (i < blocks % 8 ? 1 : 0);
    r.first_block = first;
    first += r.blocks;
    // Plain recordings and first members side by side (a few seconds
    // apart); a second member after its first member's end.
    const bool second = i == 5 || i == 7;
    const gint64 start = second ? member_end + kMemberGapSeconds : kT0 + i * 7;
    r.running = i == 7;
    r.start_us = start * G_USEC_PER_SEC;
    r.stop_us = (start + (r.running ? std::max<gint64>(r.blocks - 1, 0) : r.blocks) * kBlockSeconds) *
                G_USEC_PER_SEC;
    member_end = start + r.blocks * kBlockSeconds;
    char tail[32];
    g_snprintf(tail, sizeof tail, "_%02d%02d_020000ABCD%02X", tag % 100, i, i);
    r.id = local(start, Name::kSecond) + tail;
    r.base_path = local(start, Name::kHourDir) + r.id;
    s.recordings.push_back(r);
  }
  return s;
}

gint64 scale_block_start(const ScaleStorage &s, const ScaleRecording &r, gint64 i) { return r.start_us + i * s.block_us; }

std::string scale_block_id(const ScaleStorage &s, const ScaleRecording &r, gint64 i) {
  char tail[8];
  g_snprintf(tail, sizeof tail, "_%04X", static_cast<int>(i % 65534) + 1);
  return local(scale_block_start(s, r, i) / G_USEC_PER_SEC, Name::kSecond) + tail;
}

std::string scale_block_path(const ScaleStorage &s, const ScaleRecording &r, gint64 i) {
  const gint64 start = scale_block_start(s, r, i) / G_USEC_PER_SEC;
  return local(start, Name::kDayHour) + "/" + scale_block_id(s, r, i);
}

bool scale_fill(const ScaleOptions &options, const std::string &state_dir, const std::string &storage_path,
                ScaleStorage *out, std::string *error) {
  ScaleStorage s = scale_layout(options.blocks);
  const std::string dir = cache_root() + "/" + identity(options.blocks);
  s.storage_id = options.storage_id;
  const std::string db_name = s.storage_id + ".db";
  if (!cached(dir, "index.db", [&](const std::string &temp) { return make_db(s, temp, error); }, error)) return false;
  if (options.files &&
      !cached(dir, "files", [&](const std::string &temp) { return make_files(s, temp, error); }, error))
    return false;
  // A fresh state directory and storage root.
  if (g_mkdir_with_parents(state_dir.c_str(), 0755) != 0 || g_mkdir_with_parents(storage_path.c_str(), 0755) != 0)
    return *error = "cannot create " + state_dir + " or " + storage_path, false;
  const std::string db = state_dir + "/" + db_name;
  for (const char *suffix : {"-wal", "-shm"}) g_remove((db + suffix).c_str());
  if (!copy_file(dir + "/index.db", db)) return *error = "cannot copy the database to " + db, false;
  if (options.files && !run({"cp", "-al", dir + "/files/.", storage_path}, error)) return false;
  if (!write_file(storage_path + "/" + kIdentityFile, identity(options.blocks) + "\n"))
    return *error = "cannot write the identity of " + storage_path, false;
  s.state_dir = state_dir;
  s.storage_path = storage_path;
  *out = s;
  return true;
}

std::vector<gint64> scale_sizes() {
  std::vector<gint64> sizes;
  const char *env = g_getenv("RECBENCH_SCALE_SIZES");
  if (env && env[0]) {
    gchar **pieces = g_strsplit(env, ",", -1);
    for (gchar **p = pieces; *p; ++p) {
      gint64 n = 0;
      if (g_ascii_string_to_signed(g_strstrip(*p), 10, 8, G_MAXINT64, &n, nullptr)) sizes.push_back(n);
    }
    g_strfreev(pieces);
  }
  if (sizes.empty()) sizes.push_back(10000);
  return sizes;
}

}  // namespace recbench
