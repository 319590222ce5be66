#pragma once
// A benchmark entry that runs the rows as usual and then prints, for every row with the given
// counter, the goal as a ratio of the row's two sides: measured in turns in the same run, so
// that the machine's speed or load on the day cancels out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/transport/bench_util.h"

namespace tessary::link::bench {

// Runs `subject` (returning false on failure) and `reference` once per iteration over a batch
// of `items`, in alternating order, so that a change of load on the machine falls on both alike.
// The iteration time is the subject's; the counters are `ratio` (the median of the iterations'
// subject/reference ratios) and each side's nanoseconds per item. False when the subject failed.
template <class Subject, class Reference>
bool measure_in_turns(benchmark::State& state, std::size_t items, Subject subject, Reference reference,
                      const char* ratio, const char* subject_ns, const char* reference_ns) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double subject_s = 0, reference_s = 0;
  bool subject_first = false;
  for (auto _ : state) {
    subject_first = !subject_first;
    auto t0 = Clock::now();
    bool ok = subject_first ? subject() : (reference(), true);
    auto t1 = Clock::now();
    ok = (subject_first ? (reference(), true) : subject()) && ok;
    auto t2 = Clock::now();
    if (!ok) return false;
    const double first = std::chrono::duration<double>(t1 - t0).count();
    const double second = std::chrono::duration<double>(t2 - t1).count();
    const double s = subject_first ? first : second, r = subject_first ? second : first;
    state.SetIterationTime(s);
    subject_s += s;
    reference_s += r;
    ratios.push_back(s / r);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(items);
  state.counters[subject_ns] = 1e9 * subject_s / n;
  state.counters[reference_ns] = 1e9 * reference_s / n;
  state.counters[ratio] = median(ratios);
  return true;
}

// `print` gets the row's arguments ("4096", "loopback:1/workers:2") and its ratio.
inline int run_printing_ratios(int argc, char** argv, std::string counter,
                               const std::function<void(const std::string& args, double ratio)>& print) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  struct Keeping : benchmark::ConsoleReporter {
    std::string counter;
    std::vector<std::pair<std::string, double>> ratios;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto& r : runs)
        if (auto c = r.counters.find(counter); !r.error_occurred && c != r.counters.end())
          ratios.emplace_back(r.run_name.args, c->second.value);
    }
  } reporter;
  reporter.counter = std::move(counter);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nGoal, as a ratio of the two sides of this run:\n");
  for (const auto& [args, r] : reporter.ratios) print(args, r);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tessary::link::bench
