#include "base/rt/thread.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/rt/test_util.h"

namespace tessary::rt {
namespace {

std::string thread_name_now() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, NamesAreKeptOrTruncatedNeverRefused) {
  struct Case {
    std::string given, kept;
  };
  const Case cases[] = {
      {"tessary-encoder", "tessary-encoder"},    // exactly 15 bytes
      {"tessary-capture-0", "tessary-capture"},  // longer: cut at 15
      {"tessary-áudio-ção", "tessary-áudio-"},   // a cut that would split "ç" stops before it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_thread_name(c.given), c.kept);
    std::string seen;
    spawn_thread(c.given, [&] { seen = thread_name_now(); }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

TEST(Thread, RaisedPriorityFallsBackAndFailuresStayInTheThread) {
  // Whether this machine grants SCHED_FIFO or not, the thread runs with its name.
  std::string seen;
  auto t = spawn_thread("tessary-audio", [&] { seen = thread_name_now(); }, ThreadPriority::Realtime);
  t.join();
  EXPECT_EQ(seen, "tessary-audio");

  // An exception is logged, not std::terminate.
  spawn_thread("tessary-boom", [] { throw std::runtime_error("boom"); }).join();

  // The jthread asks a stop-token-aware body to stop when it is destroyed.
  std::atomic<bool> stopped{false};
  {
    auto worker = spawn_thread("tessary-input", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stopped = true;
    });
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace tessary::rt
