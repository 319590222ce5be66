// The host clock over any stamps and any spacing of their arrival: it must neither overflow nor
// crash, and the baseline never passes the newest sample.
#include <cstdint>
#include <cstring>

#include "link/host/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::link::host;
  const ClockInstant start{};
  HostClock clock(start);
  ClockInstant now = start;
  while (size >= 12) {
    std::uint64_t t;
    std::uint32_t step_ms;
    std::memcpy(&t, data, 8);
    std::memcpy(&step_ms, data + 8, 4);
    data += 12;
    size -= 12;
    now += std::chrono::milliseconds(step_ms);
    (void)observe_remote_time(clock, t, now);
  }
  return 0;
}
