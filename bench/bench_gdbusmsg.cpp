// Cost of a query through the message layer (holder look-up, proxy call,
// flattening, decoding) beside its floor: the bare g_dbus_connection_call_sync
// of the same method with the same arguments on the same connection, reading
// the same values. Both run against the scripted indexer service on a
// private bus started by this program, alone and from eight threads; the
// ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "floor_reporter.h"
#include "recindexer-dbus.h"
#include "support/indexer_service.h"
#include "support/private_bus.h"

namespace {

constexpr const char *kRelativeFromUtc = "GetRecordingGroupRelativeTimeFromUTC";
constexpr const char *kBlocksByRange = "GetRecordingBlocksInformationByRange";
constexpr int kRows = 20;

GTimeVal tv(glong sec, glong usec) {
  GTimeVal t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

// The time conversion through the layer: texts built, call, decode.
void BM_LayerRelativeTime(benchmark::State &state) {
  const GTimeVal from = tv(1700000000, 0), to = tv(1700003600, 500000);
  for (auto _ : state) {
    GdbusMsgResp *resp = dbus_recording_group_convert_utc_to_relative("grp", "disk1", from, to);
    GTimeVal a, b;
    if (gdbus_msg_send_failed(resp) || !dbus_to_relative_time(resp, &a, &b)) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(a);
    gdbus_msg_resp_free(resp);
  }
}

// Floor: the same texts, the same call on the same connection, the four values read.
void BM_BareRelativeTime(benchmark::State &state) {
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GTimeVal from = tv(1700000000, 0), to = tv(1700003600, 500000);
  for (auto _ : state) {
    gchar *from_text = g_time_val_to_iso8601(&from);
    gchar *to_text = g_time_val_to_iso8601(&to);
    GVariant *reply = g_dbus_connection_call_sync(
        connection, DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH, DBUS_INDEXER_INTERFACE, kRelativeFromUtc,
        g_variant_new("(ssss)", "grp", "disk1", from_text, to_text), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    g_free(from_text);
    g_free(to_text);
    if (reply == nullptr) {
      state.SkipWithError("call failed");
      break;
    }
    gint64 s1 = 0, s2 = 0;
    gint32 u1 = 0, u2 = 0;
    g_variant_get(reply, "(xixi)", &s1, &u1, &s2, &u2);
    benchmark::DoNotOptimize(s1);
    g_variant_unref(reply);
  }
  g_object_unref(connection);
}

// A page of 20 block rows through the layer: call and flattening, every text read.
void BM_LayerBlockRows(benchmark::State &state) {
  for (auto _ : state) {
    GdbusMsgResp *resp = dbus_get_recording_blocks_information_by_range("rec1", "disk1", "a", "b");
    const guint n = gdbus_msg_get_nbr_parameters(resp);
    if (n != kRows * 7) state.SkipWithError("query failed");
    for (guint i = 0; i < n; ++i) benchmark::DoNotOptimize(gdbus_msg_get_string(resp, i));
    gdbus_msg_resp_free(resp);
  }
}

// Floor: the same call, every text read from the reply's array.
void BM_BareBlockRows(benchmark::State &state) {
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  for (auto _ : state) {
    GVariant *reply = g_dbus_connection_call_sync(
        connection, DBUS_INDEXER_BUS_NAME, DBUS_INDEXER_OBJECT_PATH, DBUS_INDEXER_INTERFACE, kBlocksByRange,
        g_variant_new("(ssss)", "rec1", "disk1", "a", "b"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) {
      state.SkipWithError("call failed");
      break;
    }
    GVariantIter *rows = nullptr;
    g_variant_get(reply, "(a(sssssss))", &rows);
    const gchar *c[7];
    while (g_variant_iter_loop(rows, "(&s&s&s&s&s&s&s)", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]))
      benchmark::DoNotOptimize(c[0]);
    g_variant_iter_free(rows);
    g_variant_unref(reply);
  }
  g_object_unref(connection);
}

BENCHMARK(BM_LayerRelativeTime)->UseRealTime();
BENCHMARK(BM_BareRelativeTime)->UseRealTime();
BENCHMARK(BM_LayerRelativeTime)->UseRealTime()->Threads(8);
BENCHMARK(BM_BareRelativeTime)->UseRealTime()->Threads(8);
BENCHMARK(BM_LayerBlockRows)->UseRealTime();
BENCHMARK(BM_BareBlockRows)->UseRealTime();
BENCHMARK(BM_LayerBlockRows)->UseRealTime()->Threads(8);
BENCHMARK(BM_BareBlockRows)->UseRealTime()->Threads(8);


}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!rectest::private_bus_start()) return 1;
  int rc = 0;
  {
    rectest::ScriptedIndexerService service;
    if (!service.start()) {
      rectest::private_bus_stop();
      return 1;
    }
    service.set_reply(kRelativeFromUtc, g_variant_new("(xixi)", G_GINT64_CONSTANT(-5), 7, G_GINT64_CONSTANT(3600), 0));
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < kRows; ++r)
      rows.push_back({"disk1", "2024-03-01T10:00:00Z", "2024-03-01T10:01:00Z", "20240301_10/b.mkv",
                      "block" + std::to_string(r), "", ""});
    service.set_reply(kBlocksByRange, rectest::rows_reply(rows));
    gdbus_holder_initialize();
    recbench::FloorRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    gdbus_holder_deinitialize();
    service.stop();
  }
  benchmark::Shutdown();
  rectest::private_bus_stop();
  return rc;
}
