#pragma once
// The reconnect rule that the host runner and the controller's server link share: a growing,
// jittered delay between attempts to reach the relay, reset by an attempt that stayed up.

#include <chrono>
#include <cstdint>
#include <functional>

#include "proto/problem.h"

namespace tessary::link {

struct ReconnectTimes {
  std::chrono::milliseconds first{500};     // the stored delay at start and after a reset
  std::chrono::milliseconds most{10'000};   // the stored delay never grows past this
  std::chrono::milliseconds incompatible{60'000};
  std::chrono::milliseconds stayed_up{20'000};  // an attempt longer than this starts over
};

// Draws a whole number of milliseconds uniformly from 0 to `most` inclusive.
using JitterSource = std::function<std::uint32_t(std::uint32_t most)>;

// The default source: libsodium's uniform generator.
std::uint32_t system_jitter(std::uint32_t most);

struct ReconnectDelay {
  std::chrono::milliseconds wait;    // how long to sleep before the next attempt
  std::chrono::milliseconds stored;  // the stored delay the next failure starts from
};

// One failure: `stored` is the delay kept from the last failure, `attempt` how long the failed
// attempt lasted (from its start to now), `problem` what it failed with.
ReconnectDelay next_backoff(std::chrono::milliseconds stored, std::chrono::steady_clock::duration attempt,
                     const proto::Problem& problem, const JitterSource& jitter,
                     const ReconnectTimes& times = {});

// The stored delay over the life of a reconnecting task.
class Reconnect {
 public:
  explicit Reconnect(JitterSource jitter = system_jitter, ReconnectTimes times = {})
      : jitter_(std::move(jitter)), times_(times), stored_(times.first) {}

  // An attempt that ended without an error: the next one starts at once, from the first delay.
  void clean_end() { stored_ = times_.first; }

  std::chrono::milliseconds failed(std::chrono::steady_clock::duration attempt,
                                    const proto::Problem& problem) {
    ReconnectDelay b = next_backoff(stored_, attempt, problem, jitter_, times_);
    stored_ = b.stored;
    return b.wait;
  }

  std::chrono::milliseconds stored() const { return stored_; }

 private:
  JitterSource jitter_;
  ReconnectTimes times_;
  std::chrono::milliseconds stored_;
};

}  // namespace tessary::link
