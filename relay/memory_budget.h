#pragma once
// The relay's memory budget: what it may take beyond its idle figure, shared by connections and
// lanes. Connections are bounded where they come in, lanes by stopping the session that holds
// the most. No I/O here: the server gathers what is held and carries out the verdict.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tessary::relay {

// What a connection is taken to hold, idle or not: an idle one takes 96-99 KiB of the relay's
// resident memory (4,094 of them took 382 MiB beyond the idle relay's 10 MiB).
inline constexpr std::uint64_t kConnectionLoad = 128u << 10;
// The most a connection's own state is taken to hold, however busy: its control stream full each
// way, its answers waiting, the QUIC library's state for them (about 310 KB measured at the
// worst). The heap beyond that is what lanes leave behind (a stopped session's data waits for the
// peer's acknowledgement), which stopping sessions answers for.
inline constexpr std::uint64_t kConnectionMost = 512u << 10;

// The connections admitted at once: `max_connections`, or fewer when their load would pass half
// of `budget`.
std::size_t admitted_connections(std::uint64_t budget, std::size_t max_connections);

// Under ThreadSanitizer the process's memory is mostly the sanitizer's shadow of it: only what is
// counted can decide.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMeansSomething = false;
#elif defined(__has_feature)
inline constexpr bool kResidentMeansSomething = !__has_feature(thread_sanitizer);
#else
inline constexpr bool kResidentMeansSomething = true;
#endif

// The process's resident memory in bytes (0 when it can't be read).
std::uint64_t resident_bytes();
// What the process's heap holds in live blocks, without the free pages the allocator keeps.
std::uint64_t heap_in_use();

class MemoryBudget {
 public:
  // `baseline`: the process's resident memory with no load; `heap_baseline`: its heap in use then.
  MemoryBudget(std::uint64_t budget, std::uint64_t baseline, std::uint64_t heap_baseline = 0)
      : budget_(budget), baseline_(baseline), heap_baseline_(heap_baseline) {}

  struct Load {
    std::size_t connections = 0;  // open or handshaking
    std::unordered_map<std::uint64_t, std::uint64_t> lanes;  // bytes held, by session
    std::uint64_t resident = 0;  // the process's, 0 when unknown
    std::uint64_t heap = 0;      // heap_in_use(), 0 when unknown
  };
  struct Stop {
    std::uint64_t session = 0;
    std::uint64_t held = 0;    // what its lanes hold
    std::uint64_t figure = 0;  // what all lanes were taken to hold when it was chosen
    std::uint64_t room = 0;    // what the connections leave them
  };
  struct Verdict {
    std::vector<Stop> stop;  // sessions to stop, the one holding most first
    bool trim = false;       // hand the allocator's free pages back to the system now
    // The next check comes once the connections' streams have received this much more.
    std::uint64_t headroom = 0;
    bool admission_changed = false;  // admits() turned with this check
  };
  // One check (at most one at a time).
  Verdict check(const Load& load);
  // The first check's distance, before anything is held.
  std::uint64_t first_headroom() const { return headroom(budget_); }

  // Whether one more connection fits in the connections' half of the budget, by what they were
  // last found to take; any thread.
  bool admits() const { return admits_.load(std::memory_order_relaxed); }
  // What a connection was last found to take, from kConnectionLoad to kConnectionMost.
  std::uint64_t per_connection() const { return per_connection_.load(std::memory_order_relaxed); }
  // The connections that fit in their half of the budget at that figure, at most `by_count`.
  std::size_t connections_allowed(std::size_t by_count) const;

 private:
  // What may be received before the next check, with `left` bytes of the lanes' room left.
  std::uint64_t headroom(std::uint64_t left) const;
  // `peak`: the load before this check stopped anything; `load`: after.
  bool give_back(std::uint64_t load, std::uint64_t peak);

  const std::uint64_t budget_;
  const std::uint64_t baseline_;
  const std::uint64_t heap_baseline_;
  std::uint64_t load_peak_ = 0;
  int trims_left_ = 0;
  int checks_ = 0;
  std::atomic<bool> admits_{true};
  std::atomic<std::uint64_t> per_connection_{kConnectionLoad};
};

}  // namespace tessary::relay
