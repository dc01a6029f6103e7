// Cost of making identifiers, beside the floor of the same text made with
// nothing but the time zone, local time and formatting.
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "recindexer-utils.h"
#include "util/identifiers.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// A stand-in eth0, so the recording identifier measures the cached address.
int fake_socket(int, int, int) { return 4242; }
int fake_ioctl(int, unsigned long, void *argp) {
  constexpr unsigned char kAddress[] = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
  std::memcpy(static_cast<struct ifreq *>(argp)->ifr_hwaddr.sa_data, kAddress, sizeof kAddress);
  return 0;
}
int fake_close(int) { return 0; }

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
BENCHMARK(BM_BlockId);
BENCHMARK(BM_BlockId)->Threads(8);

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
BENCHMARK(BM_RecordingId);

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
BENCHMARK(BM_Floor);

}  // namespace

G_GNUC_END_IGNORE_DEPRECATIONS

BENCHMARK_MAIN();
