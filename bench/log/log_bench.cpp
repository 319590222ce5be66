// The cost of a log call that the filter drops, and of one that is formatted and handed to a
// sink that discards it.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "base/log.h"

namespace {

using namespace tessary;

void install(const char* filter) {
  log::install(*log::Filter::parse(filter), std::make_shared<spdlog::sinks::null_sink_mt>(),
               {.timestamp = true, .colour = false});
}

void FilteredOut(benchmark::State& state) {
  install("info");
  int i = 0;
  for (auto _ : state) {
    TLOG_DEBUG("tessary_link::transport", "frame {} sent", ++i, log::field("session_id", 42));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FilteredOut)->ThreadRange(1, 4);

void WrittenToNullSink(benchmark::State& state) {
  install("debug");
  int i = 0;
  for (auto _ : state) {
    TLOG_DEBUG("tessary_link::transport", "frame {} sent", ++i, log::field("session_id", 42));
  }
}
BENCHMARK(WrittenToNullSink)->ThreadRange(1, 4);

void WrittenPlainMessage(benchmark::State& state) {
  install("debug");
  for (auto _ : state) TLOG_DEBUG("tessary_link::transport", "session established");
}
BENCHMARK(WrittenPlainMessage);

}  // namespace

BENCHMARK_MAIN();
