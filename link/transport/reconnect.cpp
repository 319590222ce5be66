#include "link/transport/reconnect.h"

#include <algorithm>

#include <sodium.h>

namespace tessary::link {

std::uint32_t system_jitter(std::uint32_t most) {
  if (most == UINT32_MAX) return randombytes_random();
  return randombytes_uniform(most + 1);
}

ReconnectDelay next_backoff(std::chrono::milliseconds stored, std::chrono::steady_clock::duration attempt,
                     const proto::Problem& problem, const JitterSource& jitter,
                     const ReconnectTimes& times) {
  // A relay that speaks another version won't change its mind soon; the growing delay is kept
  // for whatever failure comes next.
  if (problem.kind() == proto::ProblemKind::Incompatible) return {times.incompatible, stored};
  std::chrono::milliseconds base = attempt > times.stayed_up ? times.first : stored;
  std::chrono::milliseconds next = std::min(base * 2, times.most);
  auto most = static_cast<std::uint32_t>(base.count() / 4);
  std::uint32_t extra = jitter ? std::min(jitter(most), most) : 0;
  return {base + std::chrono::milliseconds(extra), next};
}

}  // namespace tessary::link
