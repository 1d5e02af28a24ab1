#pragma once
// Benchmark main that also prints, for each pair (ours, baseline) registered with
// OLMEX_BENCH_RATIO, the ratio of our time to the baseline's, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace olmex::bench {

inline std::vector<std::pair<std::string, std::string>>& ratio_pairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

// Console output as usual, plus each run's real time per iteration kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      times_[name] = run.GetAdjustedRealTime();
      // A fixed iteration count is part of the name; pairs name the benchmark without it.
      if (const auto at = name.find("/iterations:"); at != std::string::npos) {
        times_[name.substr(0, at)] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [ours, baseline] : ratio_pairs()) {
      const auto a = times_.find(ours);
      const auto b = times_.find(baseline);
      if (a == times_.end() || b == times_.end() || b->second == 0) continue;
      std::printf("ratio %s / %s = %.3f\n", ours.c_str(), baseline.c_str(), a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

inline int run_main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace olmex::bench

#define OLMEX_BENCH_RATIO(ours, baseline)                                                 \
  static const bool olmex_ratio_##ours##_##baseline = [] {                                \
    olmex::bench::ratio_pairs().emplace_back(#ours, #baseline);                           \
    return true;                                                                          \
  }()

#define OLMEX_BENCH_MAIN() \
  int main(int argc, char** argv) { return olmex::bench::run_main(argc, argv); }
