#pragma once
// The relay a benchmark measures, with the honest session that moves about 2 MB/s through it from
// 127.0.0.1 beside whatever the benchmark throws at it, and the accounts file of one run with
// technician accounts.
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/relay/io.h"
#include "tests/relay/moving_lane.h"
#include "tests/relay/relay_process.h"

namespace tessary::bench {

inline std::string relay_binary() {
  const char* other = std::getenv("TESSARY_BENCH_RELAY");
  return other && *other ? other : TESSARY_RELAY_BIN;
}

// A file of technician accounts for `--accounts`, one line each: user, password, name, blocked
// (tab-separated). The relay reads it as it starts: remove it then.
inline std::filesystem::path accounts_file(const std::string& lines) {
  const auto path = std::filesystem::temp_directory_path() / ("tessary-bench-accounts-" + std::to_string(::getpid()));
  std::ofstream(path) << lines;
  return path;
}

// The honest lane's rate over `window`, in MB/s.
inline double rate_mb_s(const testing::MovingLane& lane, std::chrono::milliseconds window) {
  const auto b0 = lane.received();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(lane.received() - b0) / secs / 1e6;
}

}  // namespace tessary::bench
