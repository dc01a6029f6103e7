// Console output of Google Benchmark, followed by the ratio of each
// measured path's real time over its floor's in the same run, as the median
// of the per-repetition ratios (repetition i of the path over repetition i
// of its floor; run with --benchmark_enable_random_interleaving=true to
// interleave them). Pairs are found by name: "BM_Layer<X>" beside
// "BM_Bare<X>" with the same arguments, and any pair given to add_ratio().
//
// Every goal ends as one line "RESULT\t<path>\t<value>\t<goal>\t<met|not met>",
// which scripts/bench collects into one table. Figures that are not time
// ratios (bytes, shares of writes) are given to print_result() directly.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace recbench {

// The median of values (0 for none).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One result line for scripts/bench; verdict "met", "not met" or "-" for a
// figure without a goal.
inline void print_result(const std::string &path, const std::string &value, const std::string &goal,
                         const char *verdict) {
  std::printf("RESULT\t%s\t%s\t%s\t%s\n", path.c_str(), value.c_str(), goal.c_str(), verdict);
  std::fflush(stdout);
}

inline void print_result(const std::string &path, const std::string &value, const std::string &goal, bool met) {
  print_result(path, value, goal, met ? "met" : "not met");
}

// value with the given number of decimals.
inline std::string format(double value, int decimals = 3) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

class FloorRatioReporter : public benchmark::ConsoleReporter {
 public:
  // The path's benchmark function, its floor's, and the largest ratio that
  // meets the goal (0: no goal, the ratio is printed only). Runs of the two
  // functions with the same arguments pair up.
  void add_ratio(const std::string &path, const std::string &function, const std::string &floor_function,
                 double goal) {
    pairs_.push_back({path, function, floor_function, goal});
  }

  // The goal of the automatic "BM_Layer<X>"/"BM_Bare<X>" pairs.
  void set_layer_goal(double goal) { layer_goal_ = goal; }

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");
    for (const auto &[name, times] : times_) {
      const auto at = name.find("BM_Layer");
      if (at == std::string::npos || paired(name)) continue;
      std::string floor = name;
      floor.replace(at, 8, "BM_Bare");
      print_pair(name, name, floor, layer_goal_);
    }
    for (const Pair &p : pairs_) {
      for (const auto &[name, times] : times_) {
        if (name.compare(0, p.function.size(), p.function) != 0) continue;
        const std::string rest = name.substr(p.function.size());
        if (!rest.empty() && rest[0] != '/') continue;
        print_pair(p.path + rest, name, p.floor_function + rest, p.goal);
      }
    }
  }

  // The median ratio of name over floor, or a negative value when either
  // was not run.
  double ratio(const std::string &name, const std::string &floor) const {
    const auto a = times_.find(name), b = times_.find(floor);
    if (a == times_.end() || b == times_.end()) return -1;
    std::vector<double> ratios;
    const size_t n = std::min(a->second.size(), b->second.size());
    for (size_t i = 0; i < n; i++)
      if (b->second[i] > 0) ratios.push_back(a->second[i] / b->second[i]);
    return ratios.empty() ? -1 : median(ratios);
  }

 private:
  struct Pair {
    std::string path, function, floor_function;
    double goal;
  };

  // Whether an add_ratio() pair covers the run name (then it is judged there only).
  bool paired(const std::string &name) const {
    for (const Pair &p : pairs_) {
      if (name.compare(0, p.function.size(), p.function) != 0) continue;
      if (name.size() == p.function.size() || name[p.function.size()] == '/') return true;
    }
    return false;
  }

  void print_pair(const std::string &path, const std::string &name, const std::string &floor, double goal) const {
    const double r = ratio(name, floor);
    if (r < 0) return;
    const size_t reps = std::min(times_.at(name).size(), times_.at(floor).size());
    std::printf("%-60s %.3f x its floor (median of %zu)\n", path.c_str(), r, reps);
    if (goal > 0) {
      print_result(path, format(r), "<= " + format(goal, 2), r <= goal);
    } else {
      print_result(path, format(r), "-", "-");
    }
  }

  std::map<std::string, std::vector<double>> times_;
  std::vector<Pair> pairs_;
  double layer_goal_ = 0;
};

}  // namespace recbench
