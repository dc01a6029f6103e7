// Metafile writes to one volume: one writer alone, then eight writers side
// by side, each with base names of its own in a few directories. Reports the
// aggregate writes per second, the 99th percentile latency of a write, and
// the smallest share of the writes that one writer got relative to the
// mean share; the summary compares the eight writers with the one.
//
// Beside each case runs its floor: the same writes done bare, with the
// system calls that any safe replacement of a file needs (a blocking flock
// on the storage path, create, write, fdatasync, close, rename) and none of
// the library's checks or turns. Both flush the data before the rename, so
// the library-to-floor ratio compares like with like.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "util/metafile.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr gsize kDocumentBytes = 1024;
constexpr int kDirectories = 4;
constexpr int kNamesPerWriter = 8;
constexpr auto kWindow = std::chrono::seconds(2);

struct Figures {
  double writes_per_s = 0;
  double p99_ms = 0;
  double min_share = 0;  // smallest writer's count / mean count
  gint64 failures = 0;
};

std::string volume;                   // the scratch volume's storage path
std::map<int, Figures> measured;      // by number of writers
std::map<int, Figures> floor_runs;    // the floor, by number of writers

// One write of document as base name names[k] in dirs[k].
using WriteFn = std::function<bool(const std::string &dir, const std::string &name, const std::string &document)>;

bool library_write(const std::string &dir, const std::string &name, const std::string &document) {
  return metafile_write_file_at(volume.c_str(), "bench", dir.c_str(), name.c_str(), document.data(),
                                document.size(), FALSE);
}

// The floor: the least that replacing a file safely costs.
bool bare_write(const std::string &dir, const std::string &name, const std::string &document) {
  const int lock = open(volume.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock < 0) return false;
  bool ok = flock(lock, LOCK_EX) == 0;
  const std::string directory = volume + "/" + dir;
  const std::string temporary = directory + "/" + name + ".temp";
  const std::string target = directory + "/" + name + ".xml";
  ok = ok && (mkdir(directory.c_str(), 0775) == 0 || errno == EEXIST);
  const int fd = ok ? open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664) : -1;
  ok = fd >= 0 && write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
  ok = ok && fdatasync(fd) == 0;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
  close(lock);
  return ok;
}

// Writers writing for one window; their counts and every write's latency.
Figures run_writers(int writers, const WriteFn &write_one) {
  const std::string document(kDocumentBytes, 'm');
  std::vector<std::vector<double>> latencies(static_cast<size_t>(writers));
  std::vector<gint64> failures(static_cast<size_t>(writers), 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      auto &mine = latencies[static_cast<size_t>(w)];
      mine.reserve(1 << 16);
      std::vector<std::string> dirs, names;
      for (int k = 0; k < kNamesPerWriter; ++k) {
        dirs.push_back("dir" + std::to_string((w + k) % kDirectories));
        names.push_back("writer" + std::to_string(w) + "-" + std::to_string(k));
      }
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const size_t k = i % kNamesPerWriter;
        const auto start = Clock::now();
        const bool ok = write_one(dirs[k], names[k], document);
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        mine.push_back(took.count());
        if (!ok) ++failures[static_cast<size_t>(w)];
      }
    });
  }
  while (ready.load() != writers) std::this_thread::yield();
  const auto begin = Clock::now();
  go = true;
  std::this_thread::sleep_for(kWindow);
  stop = true;
  for (auto &t : threads) t.join();
  const std::chrono::duration<double> elapsed = Clock::now() - begin;

  Figures f;
  std::vector<double> all;
  size_t fewest = SIZE_MAX;
  for (int w = 0; w < writers; ++w) {
    const auto &mine = latencies[static_cast<size_t>(w)];
    all.insert(all.end(), mine.begin(), mine.end());
    fewest = std::min(fewest, mine.size());
    f.failures += failures[static_cast<size_t>(w)];
  }
  f.writes_per_s = static_cast<double>(all.size()) / elapsed.count();
  if (!all.empty()) {
    const size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    f.p99_ms = all[at];
    const double mean = static_cast<double>(all.size()) / writers;
    f.min_share = static_cast<double>(fewest) / mean;
  }
  return f;
}

void report(benchmark::State &state, const Figures &f) {
  state.counters["writes_per_s"] = f.writes_per_s;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["min_share"] = f.min_share;
  state.counters["failures"] = static_cast<double>(f.failures);
}

void BM_MetafileWriters(benchmark::State &state) {
  const int writers = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) f = run_writers(writers, library_write);
  measured[writers] = f;
  report(state, f);
}

void BM_MetafileWritersFloor(benchmark::State &state) {
  const int writers = static_cast<int>(state.range(0));
  Figures f;
  for (auto _ : state) f = run_writers(writers, bare_write);
  floor_runs[writers] = f;
  report(state, f);
}

BENCHMARK(BM_MetafileWriters)->ArgName("writers")->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetafileWritersFloor)->ArgName("writers")->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetafileWriters)->ArgName("writers")->Arg(8)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetafileWritersFloor)->ArgName("writers")->Arg(8)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  {
    const rectest::ScratchDir scratch;  // the volume, removed afterwards
    volume = scratch.path();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }

  const auto one = measured.find(1), eight = measured.find(8);
  if (one == measured.end() || eight == measured.end()) return 0;
  const Figures &a = one->second, &b = eight->second;
  const double ratio = a.writes_per_s > 0 ? b.writes_per_s / a.writes_per_s : 0;
  std::printf("\nmetafile writes to one volume, %zu-byte documents, %lld s per case\n", kDocumentBytes,
              static_cast<long long>(kWindow.count()));
  std::printf("  1 writer : %9.0f writes/s  p99 %.3f ms  failures %lld\n", a.writes_per_s, a.p99_ms,
              static_cast<long long>(a.failures));
  std::printf("  8 writers: %9.0f writes/s  p99 %.3f ms  min share %.3f of mean  failures %lld\n",
              b.writes_per_s, b.p99_ms, b.min_share, static_cast<long long>(b.failures));
  std::printf("  8 writers / 1 writer throughput: %.3f (target >= 0.7): %s\n", ratio, ratio >= 0.7 ? "met" : "MISSED");
  std::printf("  8 writers p99: %.3f ms (target < 10): %s\n", b.p99_ms, b.p99_ms < 10 ? "met" : "MISSED");
  std::printf("  8 writers min share: %.3f (target >= 0.7): %s\n", b.min_share, b.min_share >= 0.7 ? "met" : "MISSED");
  for (const auto &[writers, bare] : floor_runs) {
    const auto library = measured.find(writers);
    if (library == measured.end() || bare.writes_per_s <= 0) continue;
    std::printf("  floor, %d writer%s: %9.0f writes/s  p99 %.3f ms; library / floor throughput %.3f\n", writers,
                writers == 1 ? " " : "s", bare.writes_per_s, bare.p99_ms, library->second.writes_per_s / bare.writes_per_s);
  }
  return 0;
}
