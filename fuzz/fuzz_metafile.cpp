/* The metafile builders and the metafile writer, fed arbitrary texts: a
 * recording's identifier, group, source, trigger data, stream encodings
 * and numbers, its times, a block of it; and the writer itself with
 * arbitrary directories, names and contents. Every metafile on the storage
 * must parse as XML (GMarkupParseContext) and give back the texts it was
 * made from, nothing may appear outside the storage, and a write that
 * reports success leaves exactly its content.
 *
 * Texts that are not valid UTF-8 are made valid before use unless
 * FUZZ_METAFILE_RAW_TEXTS is set: the builders do not check the encoding of
 * a caller's texts yet, so such a text gives a document that no XML parser
 * takes (see the corpus file named raw-text-not-utf8).
 *
 * Input: mode (1 byte), then the mode's texts and numbers. */
#include <string>
#include <vector>

#include "model/recordingentry-private.h"
#include "recindexer-events.h"
#include "recindexer-jobs.h"
#include "recindexer-recordingentry.h"
#include "recindexer-volumemanager.h"
#include "recindexer.h"
#include "storage/volumemanager-private.h"
#include "support/fuzz_support.h"
#include "util/identifiers.h"
#include "util/metafile.h"

namespace {

constexpr const char kStorage[] = "fuzz";

FuzzScratch *scratch = nullptr;
GThreadPool *pool = nullptr;
JobQueue *queue = nullptr;
VolumeManager *manager = nullptr;
bool raw_texts = false;

const std::vector<std::string> kTexts = {"", " ", "a&b", "<x>", "\"'", "]]>", "\t\n", "\r\n", "\x01\x1f",
                                         "H.264", "AAC", "é€😀", "..", "/", "a/b", "&#1;"};

std::string text_of(ByteReader &in, size_t max = 200) {
  std::string text = in.pick_or_text(kTexts, max);
  if (!raw_texts && !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    g_autofree gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
  }
  return text;
}

// XML turns every line end into "\n".
std::string as_parsed(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// An attribute value also has its tabs and line ends read as blanks.
std::string as_parsed_attribute(const std::string &text) {
  std::string out = as_parsed(text);
  for (char &c : out)
    if (c == '\t' || c == '\n') c = ' ';
  return out;
}

struct RecordingTexts {
  std::string id, group, source, event, trigger, type, video, audio;
  bool has_group = false, has_source = false;
};

// The recording metafile holds the texts it was made from.
void check_recording_document(RecordingEntry *entry, const RecordingTexts &t) {
  g_autofree gchar *name = recording_entry_get_metafile_filename(entry);
  FUZZ_CHECK(name != nullptr, "a written recording without metafile name");
  std::string content;
  FUZZ_CHECK(fuzz_read_file(scratch->storage() + "/" + name, &content), "metafile %s missing", name);
  std::vector<MarkupElement> doc;
  std::string error;
  FUZZ_CHECK(fuzz_parse_markup(content.data(), content.size(), &doc, &error), "%s: %s in '%s'", name,
             error.c_str(), content.c_str());
  FUZZ_CHECK(!doc.empty() && doc[0].name == "Recording", "%s: no Recording element", name);
  auto text_is = [&](const char *element, const std::string &expected) {
    const MarkupElement *e = fuzz_find_element(doc, element);
    FUZZ_CHECK(e != nullptr, "%s: no %s element", name, element);
    FUZZ_CHECK(e->text == as_parsed(expected), "%s: %s is '%s', not '%s'", name, element, e->text.c_str(),
               expected.c_str());
  };
  FUZZ_CHECK(doc[0].attributes["RecordingToken"] == as_parsed_attribute(t.id), "RecordingToken '%s' of '%s'",
             doc[0].attributes["RecordingToken"].c_str(), t.id.c_str());
  text_is("RecordingGroup", t.has_group ? t.group : " ");
  text_is("SourceToken", t.has_source ? t.source : " ");
  text_is("TriggerTrigger", t.trigger);
  text_is("TriggerName", t.event);
  text_is("TriggerType", t.type);
}

void recording_mode(ByteReader &in) {
  RecordingTexts t;
  t.id = text_of(in, 80);
  t.has_group = in.flag();
  t.group = text_of(in);
  t.has_source = in.flag();
  t.source = text_of(in);
  t.event = text_of(in);
  t.trigger = text_of(in);
  t.type = text_of(in);
  t.video = text_of(in, 64);
  t.audio = text_of(in, 64);
  const auto width = static_cast<gint>(in.u32());
  const auto num = static_cast<gint>(in.u32());
  const auto den = static_cast<gint>(in.u32());
  const auto bitrate = static_cast<gint>(in.u32());
  const auto rate = static_cast<gint>(in.u32());
  // Times around now, anywhere in the representable range now and then.
  const glong start_sec = in.flag() ? static_cast<glong>(static_cast<gint32>(in.u32())) : 1700000000 + in.byte();
  GTimeVal start = {start_sec, static_cast<glong>(in.u32() % 1000000)};
  GTimeVal stop = {start.tv_sec + in.byte(), 0};

  RecordingEntry *entry = recording_entry_new(t.id.empty() ? nullptr : t.id.c_str(), kStorage, nullptr);
  if (!entry) return;
  if (t.id.empty()) {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&entry->mutex);
    t.id = entry->recording_id;
  }
  if (t.has_group) recording_entry_add_to_recording_group(entry, t.group.c_str());
  if (t.has_source) recording_entry_add_source(entry, t.source.c_str());
  bool written = recording_entry_set_recording_start_time(entry, &start);
  recording_entry_add_trigger_data(entry, t.event.c_str(), t.trigger.c_str(), t.type.c_str());
  if (recording_entry_add_video_stream_properties(entry, t.video.c_str(), width, width, num, den)) written = true;
  if (written) check_recording_document(entry, t);
  recording_entry_add_audio_stream_properties(entry, t.audio.c_str(), bitrate, rate);
  if (recording_entry_set_recording_stop_time(entry, &stop)) check_recording_document(entry, t);
  if (gchar *block = recording_entry_get_new_block(entry, &start)) {
    recording_entry_set_block_stop_time(entry, block, &stop, FALSE);
    g_free(block);
  }
  g_object_unref(entry);
}

// The writer on its own: what it reports is what the storage holds.
void writer_mode(ByteReader &in) {
  const std::string dir = in.text(300);
  const std::string base = in.text(300);
  const std::string content = in.rest();
  const gboolean ok = metafile_write_file_at(scratch->storage().c_str(), kStorage, dir.c_str(), base.c_str(),
                                             content.data(), content.size(), FALSE);
  const bool valid = utils_is_valid_relative_path(dir.c_str()) && utils_is_valid_path_component(base.c_str());
  FUZZ_CHECK(!ok || valid, "wrote to '%s' / '%s'", dir.c_str(), base.c_str());
  if (ok) {
    std::string written;
    FUZZ_CHECK(fuzz_read_file(scratch->storage() + "/" + dir + "/" + base + ".xml", &written),
               "reported written, but no %s/%s.xml", dir.c_str(), base.c_str());
    FUZZ_CHECK(written == content, "%s/%s.xml holds %zu bytes, not the %zu written", dir.c_str(), base.c_str(),
               written.size(), content.size());
  }
  if (!valid) FUZZ_CHECK(scratch->storage_files().empty(), "a refused write left a file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_environment();
  fuzz_run_jobs_on_fuzz_thread();
  raw_texts = g_getenv("FUZZ_METAFILE_RAW_TEXTS") != nullptr;
  scratch = new FuzzScratch();
  pool = create_thread_pool(2);
  queue = create_job_queue(pool);
  rec_indexer_start_event_server();
  manager = VOLUME_MANAGER(g_object_new(VOLUME_MANAGER_TYPE, nullptr));
  volume_manager_set_job_queue(manager, queue);
  VolumeFlags flags{};
  flags.available = TRUE;
  g_rec_mutex_lock(&manager->mutex);
  volume_manager_add_storage_locked(manager, kStorage, scratch->storage().c_str(), flags);
  g_rec_mutex_unlock(&manager->mutex);
  fuzz_drain_job_queue();
  // The scratch directory goes with the process.
  atexit([] { delete scratch; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteReader in(data, size);
  const bool xml = (in.byte() & 1) == 0;
  if (xml)
    recording_mode(in);
  else
    writer_mode(in);
  // What the writes announced runs before the next input.
  fuzz_drain_job_queue();

  FUZZ_CHECK(scratch->only_storage_in_root(), "something was written outside the storage");
  for (const std::string &file : scratch->storage_files()) {
    FUZZ_CHECK(utils_is_valid_relative_path(file.c_str()), "file '%s'", file.c_str());
    const bool metafile = g_str_has_suffix(file.c_str(), ".xml");
    FUZZ_CHECK(metafile || g_str_has_suffix(file.c_str(), ".temp"), "file '%s' is no metafile", file.c_str());
    if (!xml || !metafile) continue;
    std::string content;
    FUZZ_CHECK(fuzz_read_file(scratch->storage() + "/" + file, &content), "cannot read %s", file.c_str());
    std::string error;
    FUZZ_CHECK(fuzz_parse_markup(content.data(), content.size(), nullptr, &error), "%s: %s in '%s'",
               file.c_str(), error.c_str(), content.c_str());
  }
  scratch->clear_storage();
  return 0;
}
