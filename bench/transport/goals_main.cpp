// The benchmark's entry: runs the rows as usual, then prints each goal as a ratio of rows from
// this same run, so that a machine's speed or load on the day cancels out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// The console's report, keeping every row's counters by its name (without "/real_time").
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      auto& kept = rows[name];
      for (const auto& [k, c] : r.counters) kept[k] = c.value;
    }
  }
  std::map<std::string, std::map<std::string, double>> rows;

  // A counter of a row that ran; nullptr when the row was filtered out or failed.
  const double* get(const std::string& row, const std::string& counter) const {
    auto r = rows.find(row);
    if (r == rows.end()) return nullptr;
    auto c = r->second.find(counter);
    return c == r->second.end() ? nullptr : &c->second;
  }
};

void print_goals(const KeepingReporter& rep) {
  std::printf("\nGoals, as ratios of rows of this run:\n");
  // (a) merged delivery against opening the same frames alone, measured side by side.
  for (const char* body : {"65536", "1200"}) {
    const bool bulk = std::string(body) == "65536";
    for (const char* workers : {"0", "1"}) {
      for (const char* paths : {"1", "2"}) {
        const std::string row = std::string("BM_MergedDelivery/") + body + "/" + paths + "/" + workers;
        const double* r = rep.get(row, "vs_open_alone");
        const double* rate = rep.get(row, "items_per_second");
        if (!r || !rate) continue;
        const std::string label = std::string("(a) ") + (bulk ? "64 KiB bulk" : "1200-byte control") + ", " +
                                  (std::string(paths) == "1" ? "one path" : "two paths") + ", " +
                                  (std::string(workers) == "0" ? "a runtime thread per core" : "one runtime thread");
        if (bulk)
          std::printf("  %-58s %5.0f%%  (goal >= 70%%: %s)\n", label.c_str(), 100 * *r, *r >= 0.7 ? "met" : "NOT met");
        else
          std::printf("  %-58s %5.0f%%  (%.0f frames/s)\n", label.c_str(), 100 * *r, *rate);
      }
    }
  }
  // (b) routed datagrams against the bare loop (medians of the row's alternating repeats).
  for (const char* workers : {"0", "1"}) {
    const std::string row = std::string("BM_DatagramCapacity/workers:") + workers;
    const double* r = rep.get(row, "routed_vs_bare");
    const double* bare = rep.get(row, "bare_median");
    const double* routed = rep.get(row, "routed_median");
    if (!r || !bare || !routed) continue;
    std::printf("  %-58s %5.0f%%  (goal >= 80%%: %s; %.0f/s against %.0f/s)\n",
                (std::string("(b) datagrams routed, ") +
                 (std::string(workers) == "0" ? "a runtime thread per core" : "one runtime thread"))
                    .c_str(),
                100 * *r, *r >= 0.8 ? "met" : "NOT met", *routed, *bare);
  }
  // (c) the send queue's row against a channel used alike, measured side by side.
  for (const char* limit : {"0", "32"}) {
    const double* r = rep.get(std::string("BM_QueueRowFourProducers/") + limit, "vs_channel");
    if (!r) continue;
    const std::string label =
        std::string("(c) queue row, four producers, ") + (std::string(limit) == "0" ? "unbounded" : "bounded to 32");
    std::printf("  %-58s %5.0f%%  (goal >= 80%%: %s)\n", label.c_str(), 100 * *r, *r >= 0.8 ? "met" : "NOT met");
  }
  // (d) the flow controller on the link model: utilisation and queueing delay per phase.
  for (const char* phase : {"20M", "5M", "20M_again"}) {
    const double* u = rep.get("BM_FlowLinkModel", std::string("util_") + phase);
    const double* p95 = rep.get("BM_FlowLinkModel", std::string("p95ms_") + phase);
    if (!u || !p95) continue;
    const bool met = *u >= 0.75 && *p95 <= 60;
    std::printf("  (d) flow, phase %-9s utilisation %3.0f%%, p95 delay %5.1f ms %*s(goal >= 75%%, <= 60 ms: %s)\n",
                phase, 100 * *u, *p95, 8, "", met ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_goals(reporter);
  benchmark::Shutdown();
  return 0;
}
