// Metafile reading for reindexing. The documents are one-line XML written
// by the recording library; GMarkup reads them.
#include "metafiles.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstring>

namespace indexerd {

namespace {

// What the callbacks gather during one parse, handed to them through the user data pointer. Text
// is filed by element name alone, whatever the depth, so elements of the same name share one entry
// and their texts are joined.
struct Parse {
  std::vector<std::string> stack;  // open element names
  std::map<std::string, std::string> text;  // element name -> text inside
  std::string root_token;
  std::string root;
};

// An empty stack marks the root element, because the name is pushed only after that check. Either
// token attribute is accepted here; the two document parsers tell the kinds apart by the root's
// name.
void on_start(GMarkupParseContext *, const gchar *element, const gchar **names, const gchar **values,
              gpointer data, GError **) {
  auto *p = static_cast<Parse *>(data);
  if (p->stack.empty()) {
    p->root = element;
    for (int i = 0; names[i]; ++i)
      if (strcmp(names[i], "RecordingToken") == 0 || strcmp(names[i], "RecordingBlockToken") == 0)
        p->root_token = values[i];
  }
  p->stack.emplace_back(element);
}

// GMarkup reports a mismatched end tag as an error before it gets here, so there is a name to pop.
void on_end(GMarkupParseContext *, const gchar *, gpointer data, GError **) {
  static_cast<Parse *>(data)->stack.pop_back();
}

// Text can come in pieces, for instance on both sides of a child element, so it is appended. White
// space between children is filed under the parent's name.
void on_text(GMarkupParseContext *, const gchar *text, gsize length, gpointer data, GError **) {
  auto *p = static_cast<Parse *>(data);
  if (!p->stack.empty()) p->text[p->stack.back()].append(text, length);
}

bool parse(const std::string &doc, Parse *p) {
  static const GMarkupParser parser = {on_start, on_end, on_text, nullptr, nullptr};
  GMarkupParseContext *ctx = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, p, nullptr);
  GError *error = nullptr;
  // end_parse is what rejects an empty document or one that stops inside an element. On failure p
  // keeps whatever was gathered up to that point, so the result must be looked at before p.
  const bool ok = g_markup_parse_context_parse(ctx, doc.data(), static_cast<gssize>(doc.size()), &error) &&
                  g_markup_parse_context_end_parse(ctx, &error);
  g_clear_error(&error);
  g_markup_parse_context_free(ctx);
  return ok;
}

// g_strstrip edits its argument in place, hence the copy; the returned string is built before
// g_autofree releases it.
std::string trimmed(const std::string &s) {
  g_autofree gchar *copy = g_strstrip(g_strdup(s.c_str()));
  return copy;
}

// A regular file's text (a symbolic link is not followed); empty otherwise.
std::string read_file(const std::string &path) {
  GStatBuf st;
  // The size is looked at before anything is loaded. A file above 1 MiB (1048576 bytes) gives an
  // empty string, which parse() then rejects.
  if (g_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1024 * 1024) return std::string();
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::string();
  std::string out(contents, length);
  g_free(contents);
  return out;
}

gint64 file_size(const std::string &path) {
  GStatBuf st;
  if (g_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<gint64>(st.st_size);
}

bool is_dir(const std::string &path) {
  GStatBuf st;
  return g_lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names are collected and the directory closed before the caller descends, so the nested walk
// holds one directory open at a time. A directory that does not open gives no names.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (!d) return out;
  while (const gchar *name = g_dir_read_name(d)) out.emplace_back(name);
  g_dir_close(d);
  return out;
}

// The comparison is strict, so a file named just ".xml" does not match and the stem cut from a
// match is not empty.
bool has_suffix(const std::string &s, const char *suffix) {
  const size_t n = strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// Fields are written to r as they are read, so r may be partly filled when the answer is false.
// base_path is left to the caller, since the document does not supply it.
bool parse_recording_metafile(const std::string &doc, RecordingRow *r) {
  Parse p;
  if (!parse(doc, &p) || p.root != "Recording" || !id_ok(p.root_token.c_str())) return false;
  r->recording_id = p.root_token;
  if (!parse_iso(trimmed(p.text["StartTime"]).c_str(), &r->start)) return false;
  // The stop time is optional: without a readable one the recording counts as still open.
  r->has_stop = parse_iso(trimmed(p.text["StopTime"]).c_str(), &r->stop);
  r->group_id = trimmed(p.text["RecordingGroup"]);
  if (!r->group_id.empty() && !id_ok(r->group_id.c_str())) return false;
  r->source = trimmed(p.text["SourceToken"]);
  // The names cross over: the TriggerTrigger element fills trigger_name and TriggerName fills
  // event_name. The events in store.cpp are mapped the same way, and both must agree.
  r->trigger_name = trimmed(p.text["TriggerTrigger"]);
  r->event_name = trimmed(p.text["TriggerName"]);
  r->trigger_type = trimmed(p.text["TriggerType"]);
  return true;
}

bool read_recording_metafile(const std::string &dir, const std::string &recording_id, RecordingRow *out) {
  return parse_recording_metafile(read_file(dir + "/recording.xml"), out) && out->recording_id == recording_id;
}

// The root attribute names the block, while the owning recording comes from a child element. The
// owner is checked last, after the outputs have been written.
bool parse_block_metafile(const std::string &doc, std::string *recording_id, BlockRow *b) {
  Parse p;
  if (!parse(doc, &p) || p.root != "RecordingBlock" || !id_ok(p.root_token.c_str())) return false;
  b->block_id = p.root_token;
  *recording_id = trimmed(p.text["RecordingToken"]);
  if (!parse_iso(trimmed(p.text["StartTime"]).c_str(), &b->start)) return false;
  b->has_stop = parse_iso(trimmed(p.text["StopTime"]).c_str(), &b->stop);
  return id_ok(recording_id->c_str());
}

size_t scan_storage(const std::string &root, const std::function<void(FoundRecording &)> &found) {
  size_t count = 0;
  for (const std::string &day : entries(root)) {
    const std::string day_dir = root + "/" + day;
    if (day.size() != 8 || !is_dir(day_dir)) continue;
    for (const std::string &hour : entries(day_dir)) {
      const std::string hour_dir = day_dir + "/" + hour;
      if (hour.size() != 2 || !is_dir(hour_dir)) continue;
      for (const std::string &rec : entries(hour_dir)) {
        const std::string rec_dir = hour_dir + "/" + rec;
        if (!is_dir(rec_dir)) continue;
        // A fresh object for each recording; found gets it by non-const reference and may move its
        // contents out.
        FoundRecording f;
        if (!parse_recording_metafile(read_file(rec_dir + "/recording.xml"), &f.recording) ||
            f.recording.recording_id != rec)
          continue;
        f.recording.base_path = day + "/" + hour + "/" + rec;
        for (const std::string &block_dir : entries(rec_dir)) {
          const std::string dir = rec_dir + "/" + block_dir;
          // A recording directory also holds recording.xml itself; entries that are not
          // directories are passed over here.
          if (!id_ok(block_dir.c_str()) || !is_dir(dir)) continue;
          for (const std::string &file : entries(dir)) {
            if (!has_suffix(file, ".xml")) continue;
            const std::string stem = file.substr(0, file.size() - 4);
            std::string owner;
            BlockRow b;
            // The file name and the owner inside must both agree with the place where the file
            // lies, so a metafile copied under another name or recording is skipped.
            if (!parse_block_metafile(read_file(dir + "/" + file), &owner, &b) || b.block_id != stem ||
                owner != f.recording.recording_id)
              continue;
            // The path is relative to the recording's directory and has the two-piece form that
            // block_event demands of live events.
            b.path = block_dir + "/" + stem;
            const gint64 media = file_size(dir + "/" + stem + ".mkv");
            const gint64 meta = file_size(dir + "/" + file);
            // As the recorder measures a closed block: both files, or nothing.
            b.size = b.has_stop && media > 0 && meta > 0 ? media + meta : 0;
            f.blocks.push_back(b);
          }
        }
        found(f);
        ++count;
      }
    }
  }
  return count;
}

}  // namespace indexerd
