// Metafile writes to one volume: one writer alone, and eight writers side
// by side, each with base names of its own in a few directories, in
// interleaved rounds. Reports the
// aggregate writes per second, the 99th percentile latency of a write, and
// the smallest share of the writes that one writer got relative to the
// mean share; the summary compares the eight writers with the one. Then the
// same with writers in separate processes (forked children, one writer
// each): one process alone, then four, which meet only at the flock.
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
#include <sys/wait.h>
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

#include "floor_reporter.h"
#include "settle_disk.h"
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
std::map<int, Figures> measured_processes;  // by number of processes
std::map<int, Figures> floor_processes;     // the floor, by number of processes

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
  // Each case starts from a settled disk, not behind the write-back of the
  // cases before it.
  recbench::settle_disk(8 * 1024, std::chrono::seconds(10));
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

// The figures of writes that took the given latencies (ms each), by
// writer, over elapsed seconds.
Figures figures_of(const std::vector<std::vector<double>> &latencies, const std::vector<gint64> &failures,
                   double elapsed) {
  Figures f;
  std::vector<double> all;
  size_t fewest = SIZE_MAX;
  for (size_t w = 0; w < latencies.size(); ++w) {
    all.insert(all.end(), latencies[w].begin(), latencies[w].end());
    fewest = std::min(fewest, latencies[w].size());
    f.failures += failures[w];
  }
  f.writes_per_s = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    const size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    f.p99_ms = all[at];
    f.min_share = static_cast<double>(fewest) / (static_cast<double>(all.size()) / latencies.size());
  }
  return f;
}

bool read_all(int fd, void *data, size_t size) {
  auto *p = static_cast<char *>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One writer in a child process: waits for the go byte, writes for one
// window, sends back its failures and every write's latency, and exits.
[[noreturn]] void child_writer(int index, int go_fd, int result_fd, const WriteFn &write_one) {
  const std::string document(kDocumentBytes, 'm');
  std::vector<std::string> dirs, names;
  for (int k = 0; k < kNamesPerWriter; ++k) {
    dirs.push_back("dir" + std::to_string((index + k) % kDirectories));
    names.push_back("process" + std::to_string(index) + "-" + std::to_string(k));
  }
  std::vector<double> mine;
  mine.reserve(1 << 16);
  gint64 failures = 0;
  char go;
  if (!read_all(go_fd, &go, 1)) _exit(1);
  const auto end = Clock::now() + kWindow;
  for (size_t i = 0; Clock::now() < end; ++i) {
    const size_t k = i % kNamesPerWriter;
    const auto start = Clock::now();
    if (!write_one(dirs[k], names[k], document)) ++failures;
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    mine.push_back(took.count());
  }
  const guint64 count = mine.size();
  const bool sent = write_all(result_fd, &failures, sizeof failures) && write_all(result_fd, &count, sizeof count) &&
                    write_all(result_fd, mine.data(), mine.size() * sizeof(double));
  _exit(sent ? 0 : 1);
}

// Writers in as many child processes, started together.
Figures run_processes(int processes, const WriteFn &write_one) {
  recbench::settle_disk(8 * 1024, std::chrono::seconds(10));
  std::vector<pid_t> children;
  std::vector<int> go_fds, result_fds;
  for (int p = 0; p < processes; ++p) {
    int go[2], result[2];
    if (pipe(go) != 0 || pipe(result) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(result[0]);
      child_writer(p, go[0], result[1], write_one);
    }
    close(go[0]);
    close(result[1]);
    children.push_back(pid);
    go_fds.push_back(go[1]);
    result_fds.push_back(result[0]);
  }
  for (int fd : go_fds) {
    write_all(fd, "g", 1);
    close(fd);
  }
  std::vector<std::vector<double>> latencies(static_cast<size_t>(processes));
  std::vector<gint64> failures(static_cast<size_t>(processes), 0);
  for (int p = 0; p < processes; ++p) {
    guint64 count = 0;
    auto &mine = latencies[static_cast<size_t>(p)];
    if (read_all(result_fds[p], &failures[p], sizeof(gint64)) && read_all(result_fds[p], &count, sizeof count)) {
      mine.resize(count);
      if (!read_all(result_fds[p], mine.data(), count * sizeof(double))) mine.clear();
    }
    close(result_fds[p]);
    waitpid(children[p], nullptr, 0);
  }
  return figures_of(latencies, failures, std::chrono::duration<double>(kWindow).count());
}

void report(benchmark::State &state, const Figures &f) {
  state.counters["writes_per_s"] = f.writes_per_s;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["min_share"] = f.min_share;
  state.counters["failures"] = static_cast<double>(f.failures);
}

// The median of each figure over rounds.
Figures median_of(const std::vector<Figures> &rounds) {
  std::vector<double> rate, p99, share;
  Figures f;
  for (const Figures &r : rounds) {
    rate.push_back(r.writes_per_s);
    p99.push_back(r.p99_ms);
    share.push_back(r.min_share);
    f.failures += r.failures;
  }
  f.writes_per_s = recbench::median(rate);
  f.p99_ms = recbench::median(p99);
  f.min_share = recbench::median(share);
  return f;
}

// One writer thread and eight, through the library and bare, in
// interleaved rounds (the disk's speed drifts with other load, and one
// case after another would compare different disks); medians per case.
void BM_MetafileWriters(benchmark::State &state) {
  constexpr int kRounds = 3;
  std::map<int, std::vector<Figures>> library, bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int writers : {1, 8}) {
        library[writers].push_back(run_writers(writers, library_write));
        bare[writers].push_back(run_writers(writers, bare_write));
      }
    }
  }
  for (const auto &[n, rounds] : library) measured[n] = median_of(rounds);
  for (const auto &[n, rounds] : bare) floor_runs[n] = median_of(rounds);
  report(state, measured[8]);
}

// One process and four, through the library and bare, in interleaved
// rounds (the disk's speed drifts with other load); medians per case.
void BM_MetafileProcesses(benchmark::State &state) {
  constexpr int kRounds = 3;
  std::map<int, std::vector<Figures>> library, bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int processes : {1, 4}) {
        library[processes].push_back(run_processes(processes, library_write));
        bare[processes].push_back(run_processes(processes, bare_write));
      }
    }
  }
  for (const auto &[n, rounds] : library) measured_processes[n] = median_of(rounds);
  for (const auto &[n, rounds] : bare) floor_processes[n] = median_of(rounds);
  report(state, measured_processes[4]);
}

BENCHMARK(BM_MetafileWriters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetafileProcesses)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

  using recbench::format;
  using recbench::print_result;
  std::printf("\nmetafile writes to one volume, %zu-byte documents, %lld s per case\n", kDocumentBytes,
              static_cast<long long>(kWindow.count()));
  const auto print_case = [](const char *what, int n, const Figures &f) {
    std::printf("  %s %d: %9.0f writes/s  p99 %.3f ms  min share %.3f of mean  failures %lld\n", what, n,
                f.writes_per_s, f.p99_ms, f.min_share, static_cast<long long>(f.failures));
  };
  for (const auto &[n, f] : measured) print_case("threads  ", n, f);
  for (const auto &[n, f] : floor_runs) print_case("floor, threads  ", n, f);
  for (const auto &[n, f] : measured_processes) print_case("processes", n, f);
  for (const auto &[n, f] : floor_processes) print_case("floor, processes", n, f);

  const auto one = measured.find(1), eight = measured.find(8);
  if (one != measured.end() && eight != measured.end()) {
    const Figures &a = one->second, &b = eight->second;
    const double ratio = a.writes_per_s > 0 ? b.writes_per_s / a.writes_per_s : 0;
    print_result("metafile: 8 threads over 1, writes/s", format(ratio), ">= 0.70", ratio >= 0.7);
    print_result("metafile: 8 threads, p99 write", format(b.p99_ms) + " ms", "< 10 ms", b.p99_ms < 10);
    print_result("metafile: 8 threads, smallest share of the mean", format(b.min_share), ">= 0.70",
                 b.min_share >= 0.7);
  }
  const auto p1 = measured_processes.find(1), p4 = measured_processes.find(4);
  if (p1 != measured_processes.end() && p4 != measured_processes.end()) {
    const Figures &a = p1->second, &b = p4->second;
    const double ratio = a.writes_per_s > 0 ? b.writes_per_s / a.writes_per_s : 0;
    print_result("metafile: 4 processes over 1, writes/s", format(ratio), ">= 0.80", ratio >= 0.8);
    print_result("metafile: 4 processes, p99 write", format(b.p99_ms) + " ms", "< 50 ms", b.p99_ms < 50);
    print_result("metafile: 4 processes, smallest share of the mean", format(b.min_share), ">= 0.50",
                 b.min_share >= 0.5);
  }
  const auto library_over_floor = [](const char *what, const std::map<int, Figures> &library,
                                     const std::map<int, Figures> &bare) {
    for (const auto &[n, f] : bare) {
      const auto it = library.find(n);
      if (it == library.end() || f.writes_per_s <= 0) continue;
      print_result(std::string("metafile: time per write over its floor, ") + std::to_string(n) + " " + what,
                   format(f.writes_per_s / it->second.writes_per_s), "-", "-");
    }
  };
  library_over_floor("threads", measured, floor_runs);
  library_over_floor("processes", measured_processes, floor_processes);
  return 0;
}
