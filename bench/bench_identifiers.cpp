// Cost of making identifiers, beside the floor of the same text made with
// nothing but the time zone, local time and formatting; with TZ unset (the
// zone comes from /etc/localtime, which tzset looks at each time) and with
// TZ set (tzset compares the variable only).
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "floor_reporter.h"
#include "recindexer-utils.h"
#include "util/identifiers.h"

namespace {

// A stand-in eth0, so the recording identifier measures the cached address.
int fake_socket(int, int, int) { return 4242; }
int fake_ioctl(int, unsigned long, void *argp) {
  constexpr unsigned char kAddress[] = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
  std::memcpy(static_cast<struct ifreq *>(argp)->ifr_hwaddr.sa_data, kAddress, sizeof kAddress);
  return 0;
}
int fake_close(int) { return 0; }

// Argument 0: TZ unset; 1: TZ set. Runs before the benchmark's threads.
void set_zone(const benchmark::State &state) {
  if (state.range(0) == 0) {
    unsetenv("TZ");
  } else {
    setenv("TZ", "Europe/Berlin", 1);
  }
  tzset();
}

GTimeVal now() {
  GTimeVal t;
  g_get_current_time(&t);
  return t;
}

void BM_BlockId(benchmark::State &state) {
  const GTimeVal t = now();
  for (auto _ : state) {
    gchar *id = utils_create_block_id(&t);
    benchmark::DoNotOptimize(id);
    g_free(id);
  }
}
BENCHMARK(BM_BlockId)->ArgName("tz_set")->Arg(0)->Arg(1)->Setup(set_zone);
BENCHMARK(BM_BlockId)->ArgName("tz_set")->Arg(0)->Arg(1)->Setup(set_zone)->Threads(8);

void BM_RecordingId(benchmark::State &state) {
  const UtilsSyscalls fakes{fake_socket, fake_ioctl, fake_close};
  utils_set_syscalls_for_testing(&fakes);
  utils_reset_hardware_address_for_testing();
  const GTimeVal t = now();
  g_free(utils_create_recording_id(&t));  // reads and caches the address
  for (auto _ : state) {
    gchar *id = utils_create_recording_id(&t);
    benchmark::DoNotOptimize(id);
    g_free(id);
  }
  utils_set_syscalls_for_testing(nullptr);
  utils_reset_hardware_address_for_testing();
}
BENCHMARK(BM_RecordingId)->ArgName("tz_set")->Arg(0)->Arg(1)->Setup(set_zone);

// The least any identifier costs: tzset, localtime_r and the formatting.
void BM_Floor(benchmark::State &state) {
  const GTimeVal t = now();
  const time_t when = static_cast<time_t>(t.tv_sec);
  char buffer[128];
  for (auto _ : state) {
    tzset();
    struct tm local;
    localtime_r(&when, &local);
    std::snprintf(buffer, sizeof buffer, "%4d%02d%02d_%02d%02d%02d_%04X", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 0x1A2Bu);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Floor)->ArgName("tz_set")->Arg(0)->Arg(1)->Setup(set_zone);
BENCHMARK(BM_Floor)->ArgName("tz_set")->Arg(0)->Arg(1)->Setup(set_zone)->Threads(8);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  recbench::FloorRatioReporter reporter;
  reporter.add_ratio("identifiers: block id", "BM_BlockId", "BM_Floor", 1.5);
  reporter.add_ratio("identifiers: recording id", "BM_RecordingId", "BM_Floor", 1.5);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
