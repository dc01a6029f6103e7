// Reading a storage's metafiles with GMarkup, and comparing the indexer
// service's answers with them.
#include "support/indexerd_metafiles.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "support/texts.h"

namespace rectest {
namespace {

// Wider than any block or recording the tests make.
constexpr const char kEarliest[] = "1970-01-01T00:00:00Z";
constexpr const char kLatest[] = "2100-01-01T00:00:00Z";
constexpr guint32 kMaxRows = 10000;  // the most the service answers at once

// Filled by the callbacks in parse_file(), with open as the stack of elements not yet closed.
struct Document {
  std::string root;
  std::map<std::string, std::string> attributes;  // of the root element
  // Nesting is ignored and repeated elements are joined: two elements "A" holding "x" and "y" give
  // text["A"] == "xy".
  std::map<std::string, std::string> text;        // innermost element name -> its text
  std::vector<std::string> open;                  // element names
};

// The document in path, when it is one complete XML document.
bool parse_file(const std::string &path, Document *doc) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return false;
  GMarkupParser parser{};
  // The callbacks capture nothing, so that they convert to plain C function pointers; the Document
  // reaches them through data.
  parser.start_element = [](GMarkupParseContext *, const gchar *name, const gchar **names, const gchar **values,
                            gpointer data, GError **) {
    auto *d = static_cast<Document *>(data);
    // True for the first element alone: root stays set after that element has closed, so its
    // attributes are not overwritten.
    if (d->open.empty() && d->root.empty()) {
      d->root = name;
      for (int i = 0; names[i]; ++i) d->attributes[names[i]] = values[i];
    }
    d->open.emplace_back(name);
  };
  parser.end_element = [](GMarkupParseContext *, const gchar *, gpointer data, GError **) {
    static_cast<Document *>(data)->open.pop_back();
  };
  parser.text = [](GMarkupParseContext *, const gchar *text, gsize n, gpointer data, GError **) {
    auto *d = static_cast<Document *>(data);
    // GMarkup's text is not null-terminated and may come in several pieces, hence the length and
    // the append. Indentation between child elements lands under the parent's name.
    if (!d->open.empty()) d->text[d->open.back()].append(text, n);
  };
  GMarkupParseContext *context = g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, doc, nullptr);
  // Parsing alone accepts a file that breaks off: "<Recording><StartTime>" passes the first call
  // and fails in end_parse, which finds elements still open. After a failed parse the context must
  // not be used further, which the && ensures.
  const bool ok = g_markup_parse_context_parse(context, contents, static_cast<gssize>(length), nullptr) &&
                  g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  g_free(contents);
  return ok && !doc->root.empty();
}

std::string stripped(const std::string &text) {
  // g_strstrip() works in place and returns the pointer it was given, so freeing copy frees the
  // whole duplicate.
  g_autofree gchar *copy = g_strstrip(g_strdup(text.c_str()));
  return copy;
}

// A time text in the service's form; "" for none, "?" for one that does
// not read.
std::string time_text(const std::string &text) {
  const std::string t = stripped(text);
  if (t.empty()) return "";
  GTimeVal v;
  // The mark keeps a bad time visible in the comparison: "soon" becomes "?soon" and shows up as a
  // differing row.
  if (!g_time_val_from_iso8601(t.c_str(), &v)) return "?" + t;
  return iso(v);
}

// The microseconds of a time text, for ordering.
gint64 micros(const std::string &text) {
  GTimeVal v{};
  g_time_val_from_iso8601(text.c_str(), &v);
  return static_cast<gint64>(v.tv_sec) * G_USEC_PER_SEC + v.tv_usec;
}

gint64 regular_size(const std::string &path) {
  GStatBuf st;
  // lstat() does not follow links, so a symbolic link counts as 0, like a missing file.
  if (g_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<gint64>(st.st_size);
}

bool is_dir(const std::string &path) {
  GStatBuf st;
  // A link to a directory is not a directory here, which keeps walk() inside the storage and out
  // of link cycles.
  return g_lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(d)) out.emplace_back(name);
    g_dir_close(d);
  }
  // g_dir_read_name() promises no order; sorting makes the walk and the unreadable list
  // repeatable. A directory that cannot be opened gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

// The blocks in the directories of the recording in dir.
void read_blocks(const std::string &dir, MetafileRecording &rec, std::vector<std::string> *unreadable) {
  for (const std::string &sub : names_in(dir)) {
    const std::string block_dir = dir + "/" + sub;
    if (!is_dir(block_dir)) continue;
    for (const std::string &file : names_in(block_dir)) {
      if (!g_str_has_suffix(file.c_str(), ".xml")) continue;
      const std::string path = block_dir + "/" + file;
      const std::string stem = file.substr(0, file.size() - 4);
      Document doc;
      // A block counts if its file name, its own token and its recording's token all agree:
      // "b1.xml" must carry RecordingBlockToken "b1" and name the recording it lies under. Other
      // .xml files are reported as unreadable and skipped.
      if (!parse_file(path, &doc) || doc.root != "RecordingBlock" ||
          doc.attributes["RecordingBlockToken"] != stem || stripped(doc.text["RecordingToken"]) != rec.id) {
        if (unreadable) unreadable->push_back(path);
        continue;
      }
      MetafileBlock b;
      b.id = stem;
      // Relative to the recording's directory and without a suffix: "b1.xml" in directory "d1"
      // gives "d1/b1".
      b.path = sub + "/" + stem;
      b.start = time_text(doc.text["StartTime"]);
      b.stop = time_text(doc.text["StopTime"]);
      const gint64 media = regular_size(block_dir + "/" + stem + ".mkv"), meta = regular_size(path);
      // Media and metafile count together: 1000 and 200 bytes give 1200. The size is 0 while the
      // block has no stop time, or when one of the two files is missing or empty.
      b.size = !b.stop.empty() && media > 0 && meta > 0 ? media + meta : 0;
      rec.blocks.push_back(std::move(b));
    }
  }
  // The order matters, because compare_rows() also reports equal rows in a different order.
  std::sort(rec.blocks.begin(), rec.blocks.end(),
            [](const MetafileBlock &a, const MetafileBlock &b) { return micros(a.start) < micros(b.start); });
}

void walk(const std::string &root, const std::string &relative, std::vector<MetafileRecording> &out,
          std::vector<std::string> *unreadable) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  const std::string metafile = dir + "/recording.xml";
  // A directory with a recording.xml ends the descent, whether or not that file is usable, so
  // recordings are not looked for inside one another. The root itself is not taken as a recording.
  if (!relative.empty() && g_file_test(metafile.c_str(), G_FILE_TEST_IS_REGULAR)) {
    Document doc;
    g_autofree gchar *name = g_path_get_basename(dir.c_str());
    if (!parse_file(metafile, &doc) || doc.root != "Recording" || doc.attributes["RecordingToken"] != name) {
      if (unreadable) unreadable->push_back(metafile);
      return;
    }
    MetafileRecording rec;
    rec.id = name;
    rec.base_path = relative;
    rec.start = time_text(doc.text["StartTime"]);
    rec.stop = time_text(doc.text["StopTime"]);
    rec.group = stripped(doc.text["RecordingGroup"]);
    rec.source = stripped(doc.text["SourceToken"]);
    // The field and element names cross over here: trigger_name comes from TriggerTrigger, and
    // event_name from TriggerName.
    rec.trigger_name = stripped(doc.text["TriggerTrigger"]);
    rec.event_name = stripped(doc.text["TriggerName"]);
    rec.trigger_type = stripped(doc.text["TriggerType"]);
    read_blocks(dir, rec, unreadable);
    out.push_back(std::move(rec));
    return;
  }
  // Names starting with a dot are passed over; the path built up on the way down, such as "a/b",
  // becomes the recording's base_path.
  for (const std::string &name : names_in(dir))
    if (name[0] != '.' && is_dir(dir + "/" + name)) walk(root, relative.empty() ? name : relative + "/" + name, out, unreadable);
}

std::string row_text(const std::vector<std::string> &row) {
  std::string out = "[";
  // Empty fields stay visible: {"a", "", "c"} gives "[a||c]".
  for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
  return out + "]";
}

// Rows of actual that expected lacks, and the reverse, as lines.
void compare_rows(const std::string &what, std::vector<std::vector<std::string>> expected,
                  std::vector<std::vector<std::string>> actual, std::vector<std::string> *out) {
  // Equal rows in equal order end here. The parameters are copies, so the sorting below, which
  // std::set_difference needs, leaves the caller's rows alone.
  if (expected == actual) return;
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  std::vector<std::vector<std::string>> missing, extra;
  // Duplicates are counted: a row expected twice but answered once is reported as missing once.
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  for (const auto &r : missing) out->push_back(what + ": missing " + row_text(r));
  for (const auto &r : extra) out->push_back(what + ": extra " + row_text(r));
  // The lists were unequal before sorting, so finding no difference now means that the order alone
  // differs.
  if (missing.empty() && extra.empty()) out->push_back(what + ": the same rows in another order");
}

// Rows are compared by position, so this must be the field order of both GetRecordingInformation
// and GetRecordingGroupInformation.
std::vector<std::string> information(const std::string &storage_id, const MetafileRecording &r) {
  return {storage_id, r.start, r.stop, r.base_path, r.id, r.group, r.trigger_name, r.event_name, r.source,
          r.trigger_type};
}

}  // namespace

std::vector<MetafileRecording> read_metafiles(const std::string &recording_path, std::vector<std::string> *unreadable) {
  std::vector<MetafileRecording> out;
  walk(recording_path, "", out, unreadable);
  std::sort(out.begin(), out.end(), [](const MetafileRecording &a, const MetafileRecording &b) { return a.id < b.id; });
  return out;
}

std::vector<std::string> index_differences(IndexerdDaemon &daemon, const std::string &storage_id,
                                           const std::vector<MetafileRecording> &recordings) {
  std::vector<std::string> out;
  std::map<std::string, std::vector<std::vector<std::string>>> group_blocks;  // group -> its block rows
  std::map<std::string, const MetafileRecording *> group_first;               // group -> its earliest recording
  std::map<std::string, const MetafileRecording *> group_last;                // group -> its latest stop, or an open one
  for (const MetafileRecording &r : recordings) {
    const std::string what = "recording " + r.id;
    std::string error;
    VariantPtr info =
        daemon.call("GetRecordingInformation", g_variant_new("(ss)", r.id.c_str(), storage_id.c_str()), &error);
    if (!info) {
      out.push_back(what + ": not answered (" + error + ")");
      continue;
    }
    compare_rows(what, {information(storage_id, r)}, {texts(info.get())}, &out);
    std::vector<std::vector<std::string>> blocks;
    for (const MetafileBlock &b : r.blocks) {
      blocks.push_back({storage_id, b.start, b.stop, b.path, b.id, std::to_string(b.size), r.id});
      if (!r.group.empty())
        group_blocks[r.group].push_back(
            {storage_id, b.id, b.path, r.id, r.base_path, b.start, b.stop, std::to_string(b.size), r.group});
    }
    compare_rows(what + " blocks", blocks,
                 rows(daemon.call("GetRecordingBlocksInformationByRange",
                                  g_variant_new("(ssss)", r.id.c_str(), storage_id.c_str(), kEarliest, kLatest))),
                 &out);
    if (!r.group.empty()) {
      const MetafileRecording *&first = group_first[r.group];
      if (!first || micros(r.start) < micros(first->start)) first = &r;
      const MetafileRecording *&last = group_last[r.group];
      if (!last || (!last->stop.empty() && (r.stop.empty() || micros(r.stop) > micros(last->stop)))) last = &r;
    }
  }
  for (const auto &[group, first] : group_first) {
    const std::string what = "group " + group;
    std::vector<std::vector<std::string>> &expected = group_blocks[group];
    if (expected.size() >= kMaxRows) out.push_back(what + ": too many blocks to list in one reply");
    compare_rows(what + " blocks", expected,
                 rows(daemon.call("GetRecordingGroupBlocksInformationAfterTime",
                                  g_variant_new("(sssu)", group.c_str(), "", kEarliest, kMaxRows))),
                 &out);
    VariantPtr info = daemon.call("GetRecordingGroupInformation", g_variant_new("(ss)", group.c_str(), ""));
    // The first recording's row, with the stop of the group's whole span.
    std::vector<std::string> expected_info = information(storage_id, *first);
    expected_info[2] = group_last[group]->stop;
    compare_rows(what + " first recording", {expected_info},
                 info ? std::vector<std::vector<std::string>>{texts(info.get())}
                      : std::vector<std::vector<std::string>>{},
                 &out);
  }
  return out;
}

}  // namespace rectest
