#include "relay/memory_budget.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tessary::relay {
namespace {

// The process's own memory may raise what lanes are taken to hold up to this many times their
// count (stalled sessions once took 1.7 times a count that left out the copies' buffers).
constexpr std::uint64_t kResidentOverCount = 2;
// Lanes' bytes and connections' state live on the heap, which the allocator keeps after they are
// freed. Once a load this large has mostly gone, the pages go back to the system, a few times over
// the next two seconds, because closing connections free their state a little after their lanes
// end.
constexpr std::uint64_t kTrimAfterLoad = 16u << 20;
constexpr int kTrims = 4;
constexpr int kChecksPerTrim = 5;

}  // namespace

std::uint64_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(f >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::size_t admitted_connections(std::uint64_t budget, std::size_t max_connections) {
  const std::uint64_t share = budget / 2 / kConnectionLoad;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 1, max_connections));
}

// While the lanes together hold more than the room the connections leave them, the session
// holding the most is stopped: one stalled session can't take the memory of all the others. Only
// what lanes hold can stop a session: the connections are bounded where they are admitted, and
// memory that no session holds is nobody's to pay for.
MemoryBudget::Verdict MemoryBudget::check(const Load& load) {
  Verdict v;
  auto by_session = load.lanes;
  std::uint64_t lanes = 0;
  for (const auto& [session, held] : by_session) lanes += held;
  const std::uint64_t counted_lanes = lanes;
  const std::uint64_t connections = std::uint64_t{load.connections} * kConnectionLoad;
  const std::uint64_t room = budget_ > connections ? budget_ - connections : 0;
  // What the lanes hold is counted, but not all of what holding it costs: the QUIC library's
  // state, the allocator's leftovers between blocks. The process's own memory above what it
  // takes idle and what its connections take may raise the lanes' figure, to no more than
  // kResidentOverCount times their count: memory left over from what has gone, or that the
  // connections take beyond their estimate, is no session's.
  std::uint64_t figure = lanes;
  if (load.resident > baseline_ + connections)
    figure = std::max(figure, std::min(load.resident - baseline_ - connections, lanes * kResidentOverCount));
  const std::uint64_t peak = connections + figure;
  while (figure > room && !by_session.empty()) {
    auto most = by_session.begin();
    for (auto it = by_session.begin(); it != by_session.end(); ++it)
      if (it->second > most->second) most = it;
    v.stop.push_back({most->first, most->second, figure, room});
    // The session takes its share of the process's figure with it.
    const std::uint64_t share = lanes == 0 ? most->second : static_cast<std::uint64_t>(
        static_cast<double>(most->second) * static_cast<double>(figure) / static_cast<double>(lanes));
    figure -= std::min(figure, std::max(share, most->second));
    lanes -= std::min(lanes, most->second);
    by_session.erase(most);
  }
  if (!v.stop.empty()) {
    // Stopping drops those lanes' buffers: their pages go back now, so that the next check's
    // figure of the process no longer has them and stops nobody for them; what the lanes free
    // as they end is handed back over the next checks.
    v.trim = true;
    trims_left_ = kTrims;
    checks_ = 0;
  }
  // Giving back goes by what is counted: the process's figure falls only once pages are given
  // back, so it can't be what decides to give them back.
  v.trim = give_back(connections + lanes, std::max(peak, connections + lanes)) || v.trim;

  // Connections come in while what they really take leaves room for one more in their half: under
  // load (a control stream full of requests, answers waiting) a connection takes well over its
  // estimate. What they take is the heap's live blocks beyond the idle figure and beyond the most
  // the lanes can be taken to hold: the heap's, not the resident figure, which keeps what the
  // allocator holds on to after connections have gone.
  std::uint64_t each = kConnectionLoad;
  if (load.heap > 0 && load.connections > 0) {
    const std::uint64_t lanes_most = heap_baseline_ + counted_lanes * kResidentOverCount;
    const std::uint64_t measured = load.heap > lanes_most ? load.heap - lanes_most : 0;
    each = std::clamp(measured / load.connections, kConnectionLoad, kConnectionMost);
  }
  const bool admits = (std::uint64_t{load.connections} + 1) * each <= budget_ / 2;
  v.admission_changed = admits != admits_.exchange(admits, std::memory_order_relaxed);
  per_connection_.store(each, std::memory_order_relaxed);

  // Between two timed checks, a burst on many lanes could take the relay far past the budget: the
  // next check comes as soon as half the room left has been received. A received byte adds to
  // what lanes hold at most twice (in the receive buffer, then in the send buffer it is copied
  // to), so the lanes can't pass the budget before that check.
  v.headroom = headroom(room > figure ? room - figure : 0);
  return v;
}

std::uint64_t MemoryBudget::headroom(std::uint64_t left) const {
  return std::max<std::uint64_t>(left / 2, std::max<std::uint64_t>(budget_ / 32, 1));
}

std::size_t MemoryBudget::connections_allowed(std::size_t by_count) const {
  return std::min<std::size_t>(by_count, static_cast<std::size_t>(budget_ / 2 / per_connection()));
}

bool MemoryBudget::give_back(std::uint64_t load, std::uint64_t peak) {
  load_peak_ = std::max(load_peak_, peak);
  if (load_peak_ >= kTrimAfterLoad && load <= load_peak_ / 4) {
    load_peak_ = load;
    trims_left_ = kTrims;
    checks_ = 0;
  }
  if (trims_left_ > 0 && checks_++ % kChecksPerTrim == 0) {
    --trims_left_;
    return true;
  }
  return false;
}

}  // namespace tessary::relay
