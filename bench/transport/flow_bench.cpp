// The flow controller against a link model in virtual time: a 20 Mbit/s bottleneck with a
// 40 ms base round trip that steps to 5 Mbit/s at 40 s and back at 80 s, fed by a 30 fps
// encoder double that asks before each frame and encodes at the published rate. Reported per
// phase: utilisation and queueing delay (p50, p95) in its steady part (its last 15 s), the
// utilisation from 5 s after the step to the phase's end, and the time to settle after each
// step. Also the cost of one acknowledgement.
//
// The phases are 40 s long because the increase law (15 % a second, 4 % near the capacity
// measured at the last decrease) needs about 10 s to climb from 5 to 20 Mbit/s, and because a
// frame's one-way time includes its own serialisation: frames growing with the rate read as
// queueing against the smaller frames' offsets until those leave the 10 s minimum window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <queue>
#include <vector>

#include "link/session/flow.h"

namespace tessary::link {
namespace {

using std::chrono::microseconds;
using Us = std::int64_t;

constexpr Us kSecond = 1'000'000;
constexpr Us kOneWay = 20'000;
constexpr Us kFrameEvery = kSecond / 30;
constexpr Us kPhase = 40 * kSecond;
constexpr Us kRun = 3 * kPhase;
constexpr Us kSteady = 15 * kSecond;  // the end of each phase that counts as steady
constexpr Us kSteps[] = {kPhase, 2 * kPhase};

double capacity_bps(Us t) { return (t >= kPhase && t < 2 * kPhase) ? 5e6 : 20e6; }

struct Delivered {
  Us sent, tx_start, arrival;
  std::uint64_t bytes;
};

struct Report {
  double utilisation[3];
  double after_step[3];  // from 5 s after the phase's start to its end
  double p50[3], p95[3];
  double settle_s[2];
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Report simulate() {
  const FlowInstant t0 = FlowInstant() + std::chrono::hours(1);
  FlowState f(t0);
  flow_set_target(f, 30000, true);  // the settings allow more than the path carries
  struct Ack {
    Us at;
    std::uint32_t seq;
    Us arrival;
    bool operator>(const Ack& o) const { return at > o.at; }
  };
  std::priority_queue<Ack, std::vector<Ack>, std::greater<>> acks;
  std::vector<Delivered> log;
  std::vector<std::pair<Us, double>> target_at;  // per tick: the encoder's rate
  Us link_free = 0;
  for (Us tick = 0; tick < kRun; tick += kFrameEvery) {
    while (!acks.empty() && acks.top().at <= tick) {
      auto a = acks.top();
      acks.pop();
      flow_on_ack(f, a.seq, static_cast<std::uint64_t>(a.arrival), t0 + microseconds(a.at));
    }
    std::uint32_t target = flow_target(f);
    target_at.emplace_back(tick, target);
    std::uint64_t size = flow_frame_bytes(target, 30);
    if (!flow_may_send(f, size)) continue;  // the encoder skips this frame
    std::uint32_t seq = flow_record_sent(f, size, t0 + microseconds(tick));
    Us start = std::max(tick, link_free);
    Us done = start + static_cast<Us>(static_cast<double>(size) * 8.0 / capacity_bps(start) * 1e6);
    link_free = done;
    Us arrival = done + kOneWay;
    log.push_back({tick, start, arrival, size});
    acks.push({arrival + kOneWay, seq, arrival});
  }

  Report r{};
  auto utilisation = [&](Us from, Us to) {
    double bits = 0;
    for (const auto& d : log)
      if (d.arrival >= from && d.arrival < to) bits += static_cast<double>(d.bytes) * 8;
    return bits / (capacity_bps(from) * static_cast<double>(to - from) / 1e6);
  };
  for (int p = 0; p < 3; ++p) {
    const Us end = (p + 1) * kPhase, from = end - kSteady;
    std::vector<double> delays;
    for (const auto& d : log)
      if (d.sent >= from && d.sent < end) delays.push_back(static_cast<double>(d.tx_start - d.sent) / 1000.0);
    r.utilisation[p] = utilisation(from, end);
    r.after_step[p] = utilisation(p * kPhase + 5 * kSecond, end);
    r.p50[p] = percentile(delays, 0.5);
    r.p95[p] = percentile(delays, 0.95);
  }
  // Settled: from this frame on for a second, every frame waits under 30 ms in the queue and
  // the encoder's rate is between half and all of the new capacity.
  for (int s = 0; s < 2; ++s) {
    Us step = kSteps[s];
    double cap_kbps = capacity_bps(step) / 1000.0;
    r.settle_s[s] = -1;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].sent < step) continue;
      bool ok = true;
      for (std::size_t j = i; j < log.size() && log[j].sent < log[i].sent + kSecond; ++j) {
        if (log[j].tx_start - log[j].sent > 30'000) ok = false;
      }
      for (auto& [t, rate] : target_at) {
        if (t >= log[i].sent && t < log[i].sent + kSecond && (rate < 0.5 * cap_kbps || rate > cap_kbps)) ok = false;
      }
      if (ok) {
        r.settle_s[s] = static_cast<double>(log[i].sent - step) / 1e6;
        break;
      }
    }
  }
  return r;
}

void BM_FlowLinkModel(benchmark::State& state) {
  Report r{};
  for (auto _ : state) r = simulate();
  const char* names[] = {"20M", "5M", "20M_again"};
  for (int p = 0; p < 3; ++p) {
    state.counters[std::string("util_") + names[p]] = r.utilisation[p];
    state.counters[std::string("util_from_5s_") + names[p]] = r.after_step[p];
    state.counters[std::string("p50ms_") + names[p]] = r.p50[p];
    state.counters[std::string("p95ms_") + names[p]] = r.p95[p];
  }
  state.counters["settle_s_down"] = r.settle_s[0];
  state.counters["settle_s_up"] = r.settle_s[1];
}

void BM_FlowOnAck(benchmark::State& state) {
  const FlowInstant t0 = FlowInstant() + std::chrono::hours(1);
  FlowState f(t0);
  Us now = 0;
  for (auto _ : state) {
    auto seq = flow_record_sent(f, 10000, t0 + microseconds(now));
    now += 33'333;
    flow_on_ack(f, seq, static_cast<std::uint64_t>(now), t0 + microseconds(now + 20'000));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FlowLinkModel)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlowOnAck);

}  // namespace
}  // namespace tessary::link
