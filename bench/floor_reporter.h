// Console output of Google Benchmark, followed by each "BM_Layer…" result's
// real time over that of its floor, the "BM_Bare…" benchmark of the same
// name and arguments in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace recbench {

class FloorRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto &[name, time] : times_) {
      const auto at = name.find("BM_Layer");
      if (at == std::string::npos) continue;
      std::string floor = name;
      floor.replace(at, 8, "BM_Bare");
      const auto it = times_.find(floor);
      if (it != times_.end() && it->second > 0)
        std::printf("%-45s %.3f x its floor\n", name.c_str(), time / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace recbench
