// Lets a benchmark that writes start from a settled disk: flushes what is
// dirty (sync) and waits until the kernel's write-back of it has drained
// (Dirty and Writeback in /proc/meminfo under a few MiB), for a bounded
// time, since other processes may keep writing.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace recbench {

// Dirty plus Writeback in KiB, or -1 when /proc/meminfo cannot be read.
inline long pending_writeback_kib() {
  std::FILE *f = std::fopen("/proc/meminfo", "r");
  if (!f) return -1;
  long total = 0;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    long kib = 0;
    if (std::sscanf(line, "Dirty: %ld kB", &kib) == 1 || std::sscanf(line, "Writeback: %ld kB", &kib) == 1)
      total += kib;
  }
  std::fclose(f);
  return total;
}

// True once settled; false when the deadline passed first.
inline bool settle_disk(long limit_kib = 8 * 1024, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  sync();
  while (true) {
    const long pending = pending_writeback_kib();
    if (pending >= 0 && pending <= limit_kib) return true;
    if (pending < 0 || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polled: the kernel signals no one
    sync();
  }
}

}  // namespace recbench
