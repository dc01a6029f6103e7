// recindexer export: one Matroska file of a time range of a recording or a
// recording group, written by the clip engine (clip.cpp) without
// re-encoding; its gaps said, and what was written reported.
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"

#if RECINDEXER_TOOL_GSTREAMER
#include <gst/gst.h>

#include "clip.h"
#endif

namespace tool {

#if RECINDEXER_TOOL_GSTREAMER
namespace {

constexpr gint64 kNsPerUs = 1000;

// Seconds with three decimals, as the text and the JSON give durations.
std::string seconds_text(gint64 us) {
  char text[32];
  g_snprintf(text, sizeof text, "%.3f", static_cast<double>(us) / G_USEC_PER_SEC);
  return text;
}

// ---- Reporting ----

GTimeVal tv_of_ns(gint64 ns) { return from_us(ns / kNsPerUs); }

void print_gaps_text(FILE *out, const std::vector<Gap> &gaps) {
  for (const Gap &g : gaps)
    fprintf(out, "gap: %s .. %s (%s s) has no recording\n", local_time(from_us(g.from_us)).c_str(),
            local_time(from_us(g.to_us)).c_str(), seconds_text(g.to_us - g.from_us).c_str());
}

std::string gaps_json(const std::vector<Gap> &gaps) {
  Table t({"from", "to", "duration"});
  for (const Gap &g : gaps) {
    const std::string d = seconds_text(g.to_us - g.from_us);
    t.add({Cell::time(from_us(g.from_us)), Cell::time(from_us(g.to_us)), Cell{d, d}});
  }
  std::string s = t.json();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string blocks_json(const std::vector<IndexedBlock> &blocks) {
  Table t({"block", "recording", "start", "stop", "file"});
  for (const IndexedBlock &b : blocks)
    t.add({Cell::str(b.id), Cell::str(b.recording), Cell::time(b.start), Cell::time(b.stop),
           Cell::str(b.filename + ".mkv")});
  std::string s = t.json();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

guint64 file_size(const std::string &path) {
  GStatBuf st;
  return g_stat(path.c_str(), &st) == 0 ? static_cast<guint64>(st.st_size) : 0;
}

struct Request {
  std::string recording, group;  // one of them is empty
  GTimeVal from{-1, -1}, to{-1, -1};
  std::string out;
  bool json = false, fail_on_gap = false;
};

void print_result(const Request &r, const ClipPlan &plan, const ClipOutcome &o) {
  const std::string duration = seconds_text(o.duration_ns / kNsPerUs);
  const guint64 bytes = file_size(r.out);
  if (r.json) {
    printf("{\"recording\": %s, \"group\": %s, \"from\": %s, \"to\": %s, \"output\": %s, \"start\": %s, "
           "\"duration\": %s, \"frames\": %" G_GUINT64_FORMAT ", \"bytes\": %" G_GUINT64_FORMAT
           ", \"blocks\": %s, \"gaps\": %s}\n",
           r.group.empty() ? json_string(r.recording).c_str() : "null",
           r.group.empty() ? "null" : json_string(r.group).c_str(),
           json_string(iso_time(r.from)).c_str(), json_string(iso_time(r.to)).c_str(), json_string(r.out).c_str(),
           o.frames ? json_string(iso_time(tv_of_ns(o.origin_ns))).c_str() : "null", duration.c_str(), o.frames,
           bytes, blocks_json(o.used).c_str(), gaps_json(plan.gaps).c_str());
    return;
  }
  printf("wrote %s: %s s from %s, %" G_GUINT64_FORMAT " frames from %zu block%s, %s\n", printable(r.out).c_str(),
         duration.c_str(), o.frames ? local_time(tv_of_ns(o.origin_ns)).c_str() : "-", o.frames, o.used.size(),
         o.used.size() == 1 ? "" : "s", human_size(bytes).c_str());
}

// ---- The command's steps ----

int parse_request(int argc, char **argv, Request *r, int *status) {
  g_autofree gchar *group = nullptr;
  gboolean json = FALSE, fail_on_gap = FALSE;
  GOptionEntry entries[] = {
      {"group", 'g', 0, G_OPTION_ARG_STRING, &group, "Export from the recording group GROUP", "GROUP"},
      {"fail-on-gap", 0, 0, G_OPTION_ARG_NONE, &fail_on_gap,
       "Fail (write nothing) when a part of the range has no recording", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json,
       "Print JSON: the blocks used, the gaps, the output's start and duration (seconds)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_options("export", "RECORDING|--group GROUP FROM TO OUT.mkv",
                     "Writes the range FROM..TO of a recording or a recording group into one Matroska\n"
                     "file without re-encoding: from the key frame at or before FROM up to TO, the\n"
                     "blocks that the indexer lists in turn, the gaps between them closed. A part of\n"
                     "the range without recording is said (\"gap: …\") and skipped. A progress bar is\n"
                     "drawn on a terminal. The file is written under a temporary name beside OUT.mkv\n"
                     "and renamed at the end; a block deleted meanwhile fails the export and leaves\n"
                     "no file. Times as for size (ISO 8601, UTC without an offset, or “now”).\n"
                     "Exit status 1 when nothing is there to export, a gap is met with --fail-on-gap,\n"
                     "a block goes away, or reading or writing fails; 2 for a usage error.",
                     entries, &argc, &argv, status))
    return kUsage;
  const int want = group ? 4 : 5;
  const int times = group ? 1 : 2;
  if (argc != want || !parse_time(argv[times], &r->from) || !parse_time(argv[times + 1], &r->to)) {
    g_printerr("recindexer export: give RECORDING|--group GROUP FROM TO OUT.mkv, the times in ISO 8601\n");
    return *status = kUsage;
  }
  const char *id = group ? group : argv[1];
  if (!valid_identifier(id)) {
    g_printerr("recindexer export: “%s” is not an identifier\n", printable(id).c_str());
    return *status = kUsage;
  }
  if (to_us(r->to) <= to_us(r->from)) {
    g_printerr("recindexer export: TO must lie after FROM\n");
    return *status = kUsage;
  }
  (group ? r->group : r->recording) = id;
  r->out = argv[times + 2];
  r->json = json;
  r->fail_on_gap = fail_on_gap;
  return kOk;
}

void on_interrupt(int) noexcept { cancel_clip(); }

// The blocks are planned, then written; false after printing why.
bool run_export(RecordingEntry *entry, const Request &r, ClipPlan *plan, ClipOutcome *outcome) {
  *plan = plan_clip(entry, r.from, r.to);
  if (plan->blocks.empty()) {
    g_printerr("recindexer export: no block of %s lies between %s and %s\n",
               r.group.empty() ? "the recording" : "the group",
               iso_time(r.from).c_str(), iso_time(r.to).c_str());
    return false;
  }
  if (!plan->gaps.empty() && r.fail_on_gap) {
    g_printerr("recindexer export: the range crosses %zu gap%s (--fail-on-gap); nothing was written\n",
               plan->gaps.size(), plan->gaps.size() == 1 ? "" : "s");
    print_gaps_text(stderr, plan->gaps);
    return false;
  }
  if (!r.json) {
    print_gaps_text(stdout, plan->gaps);
    printf("exporting %zu block%s into %s\n", plan->blocks.size(), plan->blocks.size() == 1 ? "" : "s",
           printable(r.out).c_str());
    fflush(stdout);
  }
  std::string error;
  if (write_clip(entry, *plan, r.from, r.to, r.out, outcome, &error)) return true;
  g_printerr("recindexer export: %s\n", error.c_str());
  return false;
}

}  // namespace

int cmd_export(int argc, char **argv) {
  Request r;
  int status = kOk;
  if (parse_request(argc, argv, &r, &status) != kOk) return status;
  const bool group = !r.group.empty();
  gst_init(nullptr, nullptr);
  std::string error;
  if (!indexer_sync(&error) || !library_start(&error)) {
    g_printerr("recindexer export: %s\n", error.c_str());
    return kFailed;
  }
  RecordingEntry *entry = group ? rec_indexer_get_recording_group(r.group.c_str(), nullptr)
                                 : rec_indexer_get_recording(r.recording.c_str(), nullptr);
  int rc = kFailed;
  if (entry == nullptr) {
    if (indexer_sync(&error))
      g_printerr("recindexer export: %s “%s” is not known to the indexer\n", group ? "group" : "recording",
                 printable(group ? r.group : r.recording).c_str());
    else
      g_printerr("recindexer export: %s\n", error.c_str());
  } else {
    ClipPlan plan;
    ClipOutcome outcome;
    // An interrupt ends the export with its temporary file removed.
    struct sigaction interrupt {}, old_int {}, old_term {};
    interrupt.sa_handler = on_interrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = SA_RESTART;
    sigaction(SIGINT, &interrupt, &old_int);
    sigaction(SIGTERM, &interrupt, &old_term);
    const bool exported = run_export(entry, r, &plan, &outcome);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (exported) {
      print_result(r, plan, outcome);
      rc = kOk;
    }
    g_object_unref(entry);
  }
  library_stop();
  return rc;
}

#else

int cmd_export(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      printf("Usage:\n  recindexer export RECORDING|--group GROUP FROM TO OUT.mkv\n\n"
             "Writes a time range of a recording into one Matroska file. This recindexer was\n"
             "built without GStreamer: the command is not built in (exit status 1).\n");
      return kOk;
    }
  g_printerr("recindexer export: not built in (this recindexer was built without GStreamer)\n");
  return kFailed;
}

#endif

}  // namespace tool
