// The storage layout on disk: recording directories YYYYMMDD/HH/<id> with
// their recording.xml, hour directories YYYYMMDD_HH with <block>.mkv and
// <block>.xml; and the checks of a storage against the index and itself.
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "recindexer-utils.h"
#include "tool.h"

// Reads a storage directory into a DiskScan and turns whatever does not fit into Finding entries.
// scan_storage walks the date and hour levels and hands each recording directory to
// scan_recording, which pairs the files of each block and reads the metafiles through parse_doc,
// whose markup callbacks fill a Doc. verify_storage first judges the scan by itself and then, if
// asked and if the indexer is on the bus, compares it with the index in both directions. The
// library has to be running for that second part.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tool {
namespace {

// The length must match exactly, so for n = 8 both "2024010" and "202401011" are refused.
bool is_digits(const char *s, size_t n) {
  if (strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!g_ascii_isdigit(s[i])) return false;
  return true;
}

// Matches names such as 20240131_09. The length is tested first, which makes the later positions
// valid to read. Digits are not checked for range, so 99999999_99 passes as well.
bool is_hour_dir(const char *s) {
  return strlen(s) == 11 && s[8] == '_' && is_digits(std::string(s, 8).c_str(), 8) &&
         is_digits(s + 9, 2);
}

// Sorting makes scans repeatable and puts date-named directories in time order. A directory that
// cannot be opened yields an empty list, the same as an empty one.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return out;
  while (const gchar *name = g_dir_read_name(d)) out.push_back(name);
  g_dir_close(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool is_dir(const std::string &p) { return g_file_test(p.c_str(), G_FILE_TEST_IS_DIR); }

// Follows symbolic links and accepts regular files alone. On failure *size keeps its earlier
// value.
bool file_size(const std::string &p, guint64 *size) {
  GStatBuf st;
  if (g_stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<guint64>(st.st_size);
  return true;
}

bool ends_with(const std::string &s, const char *suffix) {
  const size_t n = strlen(suffix);
  // The size test comes first; without it the subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The texts of a metafile: the root's token attribute and its elements.
struct Doc {
  std::string root, token;
  std::map<std::string, std::string> fields;
  // The number of elements open at the moment. In a Recording with a StartTime, the root raises it
  // to 1 and StartTime to 2, and text is kept at 2 alone.
  int depth = 0;
  std::string current;
};

// Any root attribute ending in "Token" is taken as the identifier, so RecordingToken and
// RecordingBlockToken are read by the same code; with several, the last one wins. Elements below
// the second level are counted but their names are not kept.
void on_start(GMarkupParseContext *, const gchar *name, const gchar **attr_names, const gchar **attr_values,
              gpointer data, GError **) noexcept {
  auto *doc = static_cast<Doc *>(data);
  if (doc->depth == 0) {
    doc->root = name;
    for (int i = 0; attr_names[i]; ++i)
      if (g_str_has_suffix(attr_names[i], "Token")) doc->token = attr_values[i];
  } else if (doc->depth == 1) {
    doc->current = name;
  }
  ++doc->depth;
}

void on_end(GMarkupParseContext *, const gchar *, gpointer data, GError **) noexcept {
  auto *doc = static_cast<Doc *>(data);
  --doc->depth;
  if (doc->depth == 1) doc->current.clear();
}

// GMarkup's text is not zero-terminated and may come in pieces, so it is appended by length. An
// element that occurs twice ends up with both texts joined.
void on_text(GMarkupParseContext *, const gchar *text, gsize len, gpointer data, GError **) noexcept {
  auto *doc = static_cast<Doc *>(data);
  if (doc->depth == 2 && !doc->current.empty()) doc->fields[doc->current].append(text, len);
}

// Needs a fresh Doc, since the callbacks add to what is there. On failure the Doc may be partly
// filled, so its fields count just when this returns true.
bool parse_doc(const std::string &file, Doc *doc) {
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(file.c_str(), &text, &len, nullptr)) return false;
  const GMarkupParser parser = {on_start, on_end, on_text, nullptr, nullptr};
  GMarkupParseContext *ctx = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, doc, nullptr);
  // The closing end_parse is what notices a truncated file: the text up to the cut may be well
  // formed, but elements are still open.
  const bool ok = g_markup_parse_context_parse(ctx, text, static_cast<gssize>(len), nullptr) &&
                  g_markup_parse_context_end_parse(ctx, nullptr) && !doc->root.empty();
  g_markup_parse_context_free(ctx);
  return ok;
}

std::string strip(const std::string &s) {
  // g_strstrip works in place and returns its argument, hence the copy, and hence freeing the
  // result is right.
  g_autofree gchar *c = g_strstrip(g_strdup(s.c_str()));
  return c;
}

// rel has the form 20240131/09/<id>, and its last part becomes the identifier. The recording is
// added even if its metafile is missing or broken, so that verify_storage can report it.
void scan_recording(const std::string &storage, const std::string &rel, DiskScan *scan) {
  DiskRecording rec;
  rec.relative = rel;
  rec.dir = storage + "/" + rel;
  rec.id = rel.substr(rel.rfind('/') + 1);
  const std::string meta = rec.dir + "/recording.xml";
  rec.has_metafile = g_file_test(meta.c_str(), G_FILE_TEST_IS_REGULAR);
  if (rec.has_metafile) {
    Doc doc;
    rec.parsed = parse_doc(meta, &doc) && doc.root == "Recording";
    if (rec.parsed) {
      rec.token = doc.token;
      rec.group = strip(doc.fields["RecordingGroup"]);
      rec.source = strip(doc.fields["SourceToken"]);
      // A missing StartTime reads as an empty text, fails to parse and becomes the -1 pair that
      // marks no time. A missing StopTime is left alone, as a running recording has none.
      if (!g_time_val_from_iso8601(doc.fields["StartTime"].c_str(), &rec.start)) rec.start = {-1, -1};
      if (doc.fields.count("StopTime") && !g_time_val_from_iso8601(doc.fields["StopTime"].c_str(), &rec.stop))
        rec.stop = {-1, -1};
    }
  }
  for (const std::string &name : entries(rec.dir)) {
    const std::string p = rec.dir + "/" + name;
    if (name == "recording.xml") continue;
    if (ends_with(name, ".temp")) {
      scan->temporary_files.push_back(p);
      continue;
    }
    // Anything that is not an hour directory is noted as a stray and not entered, so a stray
    // directory yields one entry however much it holds.
    if (!is_dir(p) || !is_hour_dir(name.c_str())) {
      scan->strays.push_back(p);
      continue;
    }
    // Keyed by block identifier, so that the .xml and .mkv files of one block meet in the same
    // DiskBlock. The map is new for each hour directory: the same identifier under two hours gives
    // two blocks.
    std::map<std::string, DiskBlock> blocks;
    for (const std::string &f : entries(p)) {
      const std::string fp = p + "/" + f;
      if (ends_with(f, ".temp")) {
        scan->temporary_files.push_back(fp);
        continue;
      }
      const bool xml = ends_with(f, ".xml"), mkv = ends_with(f, ".mkv");
      if (!xml && !mkv) {
        scan->strays.push_back(fp);
        continue;
      }
      // Both suffixes are four characters long, so this cuts either of them.
      const std::string id = f.substr(0, f.size() - 4);
      DiskBlock &b = blocks[id];
      b.id = id;
      b.dir = p;
      b.hour = name;
      if (xml) {
        b.has_xml = file_size(fp, &b.xml_size);
        Doc doc;
        b.parsed = parse_doc(fp, &doc) && doc.root == "RecordingBlock";
        if (b.parsed) {
          b.token = doc.token;
          b.recording_token = doc.fields["RecordingToken"];
          b.status = doc.fields["Status"];
          if (!g_time_val_from_iso8601(doc.fields["StartTime"].c_str(), &b.start)) b.start = {-1, -1};
          if (doc.fields.count("StopTime") && !g_time_val_from_iso8601(doc.fields["StopTime"].c_str(), &b.stop))
            b.stop = {-1, -1};
        }
      } else {
        // The media file is measured but not opened; its content is not judged.
        b.has_mkv = file_size(fp, &b.mkv_size);
      }
    }
    for (auto &[id, b] : blocks) rec.blocks.push_back(b);
  }
  // The blocks were gathered hour by hour; this puts the whole recording in order of identifier.
  std::sort(rec.blocks.begin(), rec.blocks.end(),
            [](const DiskBlock &a, const DiskBlock &b) { return a.id < b.id; });
  scan->recordings.push_back(std::move(rec));
}

}  // namespace

// Does not look at the root element, so it works for recording and block metafiles alike. False
// means an unreadable file or no usable StartTime.
bool metafile_start_time(const std::string &file, GTimeVal *start) {
  Doc doc;
  return parse_doc(file, &doc) && g_time_val_from_iso8601(doc.fields["StartTime"].c_str(), start);
}

bool first_block_start(const std::string &recording_dir, GTimeVal *start) {
  bool found = false;
  for (const std::string &hour : entries(recording_dir)) {
    if (!is_hour_dir(hour.c_str())) continue;
    for (const std::string &f : entries(recording_dir + "/" + hour)) {
      GTimeVal t;
      if (!ends_with(f, ".xml") || !metafile_start_time(recording_dir + "/" + hour + "/" + f, &t)) continue;
      // The earliest time is found by comparison, not taken from the order of the names. The found
      // test comes first, so *start is not read before it has been set, and it stays untouched
      // when no block has a usable time.
      if (!found || to_us(t) < to_us(*start)) *start = t;
      found = true;
    }
  }
  return found;
}

// Counts the metafile and the media file of each block but not recording.xml. The demo compares
// this sum with the index's size estimate.
guint64 DiskRecording::bytes() const {
  guint64 n = 0;
  for (const DiskBlock &b : blocks) n += b.xml_size + b.mkv_size;
  return n;
}

DiskScan scan_storage(const std::string &path) {
  DiskScan scan;
  for (const std::string &day : entries(path)) {
    const std::string dp = path + "/" + day;
    if (!is_dir(dp)) continue;  // files of other programs at the top are not ours
    if (!is_digits(day.c_str(), 8)) continue;
    for (const std::string &hour : entries(dp)) {
      const std::string hp = dp + "/" + hour;
      // Inside a date directory the layout is strict: what does not fit is a stray, while at the
      // top level it is passed over.
      if (!is_dir(hp) || !is_digits(hour.c_str(), 2)) {
        scan.strays.push_back(hp);
        continue;
      }
      for (const std::string &rec : entries(hp)) {
        const std::string rp = hp + "/" + rec;
        if (!is_dir(rp)) {
          (ends_with(rec, ".temp") ? scan.temporary_files : scan.strays).push_back(rp);
          continue;
        }
        scan_recording(path, day + "/" + hour + "/" + rec, &scan);
      }
    }
  }
  std::sort(scan.recordings.begin(), scan.recordings.end(),
            [](const DiskRecording &a, const DiskRecording &b) { return a.id < b.id; });
  return scan;
}

// The findings are returned in the order of the checks. *note is set just when the index
// comparison was asked for but could not be made.
std::vector<Finding> verify_storage(const std::string &path, const VerifyOptions &options, std::string *note) {
  std::vector<Finding> out;
  const DiskScan scan = scan_storage(path);
  for (const std::string &t : scan.temporary_files) out.push_back({"temporary-file", t, "left over by an interrupted write"});
  for (const std::string &s : scan.strays) out.push_back({"stray", s, "outside the storage layout"});

  for (const DiskRecording &rec : scan.recordings) {
    const std::string meta = rec.dir + "/recording.xml";
    if (!rec.has_metafile) {
      out.push_back({"missing-metafile", meta, "recording directory without its metafile"});
    } else if (!rec.parsed) {
      out.push_back({"unparsable-metafile", meta, "does not parse (truncated?)"});
    } else {
      if (rec.token != rec.id) out.push_back({"identifier-mismatch", meta, "RecordingToken " + rec.token});
      if (!valid(rec.start)) {
        out.push_back({"bad-time", meta, "no valid StartTime"});
      } else {
        // The directory is named by the start time the recording was made
        // with; the start only moves forward (retention trims its oldest
        // blocks), so the directory's date and hour may lie before it, never
        // after it.
        g_autofree gchar *expect = create_recording_base_path(rec.id.c_str(), rec.start);
        // For 20240131/09/<id> this gives 20240131/09. The parts have fixed widths, so comparing
        // them as text compares them in time.
        const std::string dir_hour = rec.relative.substr(0, rec.relative.rfind('/'));
        const std::string start_hour = expect ? std::string(expect).substr(0, std::string(expect).rfind('/')) : "";
        // The last parts must be equal and the directory's hour must not be later. With a start
        // time in hour 11, a directory in hour 09 is accepted and one in hour 12 is reported.
        if (expect && (rec.relative.substr(rec.relative.rfind('/')) != std::string(expect).substr(std::string(expect).rfind('/')) ||
                       dir_hour > start_hour))
          out.push_back({"layout-mismatch", rec.dir, std::string("its start time puts it at ") + expect});
        if (valid(rec.stop) && to_us(rec.stop) < to_us(rec.start))
          out.push_back({"stop-before-start", meta, "stop " + iso_time(rec.stop) + " before start " + iso_time(rec.start)});
      }
    }
    for (const DiskBlock &b : rec.blocks) {
      const std::string base = b.dir + "/" + b.id;
      if (!b.has_xml) {
        out.push_back({"missing-metafile", base + ".xml", "media file without its block metafile"});
        // The remaining checks read fields of the metafile, so one missing or broken file gives
        // one finding and not a series of follow-up errors.
        continue;
      }
      if (!b.parsed) {
        out.push_back({"unparsable-metafile", base + ".xml", "does not parse (truncated?)"});
        continue;
      }
      if (b.token != b.id) out.push_back({"identifier-mismatch", base + ".xml", "RecordingBlockToken " + b.token});
      if (b.recording_token != rec.id)
        out.push_back({"identifier-mismatch", base + ".xml", "RecordingToken " + b.recording_token});
      const bool complete = g_strcmp0(b.status.c_str(), "Complete") == 0;
      // A block that is not complete may still be waiting for its media file, so the absence
      // counts just for closed ones.
      if (!b.has_mkv && complete) out.push_back({"missing-media", base + ".mkv", "closed block without its media file"});
      if (!valid(b.start)) {
        out.push_back({"bad-time", base + ".xml", "no valid StartTime"});
        continue;
      }
      g_autofree gchar *hour = create_block_base_path(nullptr, b.start);
      // Unlike the recording's directory, a block's hour must match its start time exactly.
      if (hour && b.hour != hour)
        out.push_back({"layout-mismatch", base + ".xml", std::string("its start time puts it in ") + hour});
      if (valid(b.stop) && to_us(b.stop) < to_us(b.start))
        out.push_back({"stop-before-start", base + ".xml", "stop " + iso_time(b.stop) + " before start " + iso_time(b.start)});
      // Status and stop time have to agree both ways: "Complete" without a valid stop is reported,
      // and so is a valid stop with any other status.
      if (complete != valid(b.stop))
        out.push_back({"bad-status", base + ".xml", "Status " + b.status + " disagrees with its StopTime"});
    }
  }

  if (!options.check_index) return out;
  // Asked before any lookup; otherwise an absent service would make each recording look unindexed.
  if (!name_has_owner("com.quor.Indexer")) {
    *note = "the indexer service is not running: the index was not compared";
    return out;
  }
  for (const DiskRecording &rec : scan.recordings) {
    // Broken metafiles were reported above, so they are not compared with the index as well.
    if (!rec.parsed) continue;
    g_autoptr(RecordingEntry) entry = rec_indexer_get_recording(rec.id.c_str(), nullptr);
    if (entry == nullptr) {
      out.push_back({"unindexed-metafile", rec.dir + "/recording.xml", "the indexer does not know the recording"});
      continue;
    }
    std::vector<IndexedBlock> indexed;
    indexed_blocks(entry, &indexed, rec.blocks.empty() ? GTimeVal{-1, -1} : rec.blocks.front().start);
    std::set<std::string> on_disk, in_index;
    // Includes blocks of which just the media file exists, so an indexed block counts as missing
    // here when neither file is left.
    for (const DiskBlock &b : rec.blocks) on_disk.insert(b.id);
    for (const IndexedBlock &b : indexed) {
      in_index.insert(b.id);
      if (on_disk.count(b.id)) continue;
      out.push_back({"missing-media", b.filename.empty() ? b.id : b.filename + ".mkv",
                     "indexed block without its files"});
    }
    for (const DiskBlock &b : rec.blocks)
      if (b.has_xml && !in_index.count(b.id))
        out.push_back({"unindexed-metafile", b.dir + "/" + b.id + ".xml", "the indexer does not know the block"});
    // Sizes: the index's estimate of the whole closed recording against the files.
    if (valid(rec.start) && valid(rec.stop) && to_us(rec.stop) >= to_us(rec.start)) {
      g_autofree gchar *storage = nullptr;
      g_object_get(entry, "storage_id", &storage, nullptr);
      gint64 size = -1;
      // Copies, because the call takes the range through non-const pointers and the scan is
      // constant.
      GTimeVal from = rec.start, to = rec.stop;
      if (rec_indexer_get_recording_estimated_size_by_range(storage, rec.id.c_str(), &from, &to, &size)) {
        // Blocks the index does not know are left out of the sum. They have been reported already
        // and would otherwise cause a size mismatch too.
        guint64 disk = 0;
        for (const DiskBlock &b : rec.blocks)
          if (in_index.count(b.id)) disk += b.xml_size + b.mkv_size;
        // The sign is tested before the cast, since a negative size would turn into a huge
        // unsigned number.
        if (size >= 0 && static_cast<guint64>(size) != disk)
          out.push_back({"size-mismatch", rec.dir, "index says " + std::to_string(size) + " bytes, files hold " +
                                                       std::to_string(disk)});
      }
    }
  }
  return out;
}

}  // namespace tool

G_GNUC_END_IGNORE_DEPRECATIONS
