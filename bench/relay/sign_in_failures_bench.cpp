// The count of failed sign-ins on its own, at the relay's size: how many wrong sign-ins a minute
// it takes before names that never failed are refused. A steady flood runs through two minute
// windows (the most the count holds at once), and at the end of the second 100,000 fresh names
// are asked. Two shapes of flood: each name failing five times (locked: the flood that costs
// fresh names most for its sign-ins) and each failing once.
//
//   bench_relay_sign_in_failures [lock|once|both] [millions a minute ...]
//     (defaults: both, and a sweep from 0.5 to 40 million a minute)
// 100 addresses at their request budget send about 486,400 a minute (1,024 at once, then 64 a
// second each).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/sign_in_failures.h"

namespace {

using tessary::relay::SignInFailures;

constexpr double kBudgetPerMinute = 100 * (1024 + 64 * 60);  // 100 addresses' requests in a minute
constexpr std::size_t kProbes = 100000;

struct Point {
  double per_minute = 0;
  std::size_t per_name = 0;
  double refused = 0;     // of the fresh names, 0 to 1
  double ns_per_call = 0;  // failed(), over the whole flood
};

// Names are numbers in text: a counter is cheaper than random draws, and the keyed hash spreads
// them as well.
Point measure(double per_minute, std::size_t per_name) {
  SignInFailures::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  SignInFailures f(key);
  const auto names = static_cast<std::size_t>(per_minute) / per_name;
  std::size_t next = 0;
  std::string name;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t window = 0; window < 2; ++window) {
    for (std::size_t i = 0; i < names; ++i) {
      name = "flood " + std::to_string(next++);
      // Spread over the window, as a steady flood is.
      const std::uint64_t at = window * SignInFailures::kMinuteMs + i * (SignInFailures::kMinuteMs - 1) / names;
      for (std::size_t k = 0; k < per_name; ++k) f.failed(name, at);
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kProbes; ++i)
    refused += f.refused("fresh " + std::to_string(i), 2 * SignInFailures::kMinuteMs - 1);
  return {per_minute, per_name, static_cast<double>(refused) / kProbes, ns / static_cast<double>(2 * names * per_name)};
}

// Where the refused share crosses `share`, between the points measured (linear between two).
double crossing(const std::vector<Point>& points, double share) {
  for (std::size_t i = 1; i < points.size(); ++i)
    if (points[i - 1].refused < share && points[i].refused >= share) {
      const auto& a = points[i - 1];
      const auto& b = points[i];
      return a.per_minute + (share - a.refused) / (b.refused - a.refused) * (b.per_minute - a.per_minute);
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string shape = argc > 1 ? argv[1] : "both";
  std::vector<double> millions;
  for (int i = 2; i < argc; ++i) millions.push_back(std::atof(argv[i]));
  if (millions.empty()) millions = {0.5, 1, 2, 3, 4, 4.864, 6, 7, 8, 10, 12, 15, 20, 25, 30, 40};
  std::vector<std::size_t> per_name;
  if (shape != "once") per_name.push_back(SignInFailures::kPerMinute);
  if (shape != "lock") per_name.push_back(1);

  std::printf("array: %zu counters a window, %zu bytes in all; %zu positions a name; fresh names asked: %zu\n",
              std::size_t{1} << SignInFailures::kCountersLog2, SignInFailures({}).bytes(), SignInFailures::kPositions,
              kProbes);
  for (auto each : per_name) {
    std::vector<Point> points(millions.size());
    std::vector<std::thread> workers;
    std::mutex mu;
    std::size_t taken = 0;
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (;;) {
          std::size_t i;
          {
            std::lock_guard lock(mu);
            if (taken == millions.size()) return;
            i = taken++;
          }
          points[i] = measure(millions[i] * 1e6, each);
        }
      });
    for (auto& w : workers) w.join();
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.per_minute < b.per_minute; });
    std::printf("\neach name failing %zu time(s), steady for two minutes, fresh names asked at the end:\n", each);
    std::printf("  %14s  %9s  %12s  %10s\n", "wrong a minute", "x budget", "fresh refused", "ns a call");
    for (const auto& p : points)
      std::printf("  %14.0f  %9.1f  %11.4f%%  %10.0f\n", p.per_minute, p.per_minute / kBudgetPerMinute, p.refused * 100,
                  p.ns_per_call);
    for (double share : {0.01, 0.5}) {
      const double at = crossing(points, share);
      if (at > 0)
        std::printf("  %g %% of fresh names refused at about %.2f million wrong sign-ins a minute (%.1f x budget)\n",
                    share * 100, at / 1e6, at / kBudgetPerMinute);
      else
        std::printf("  %g %% of fresh names refused: not within the rates measured\n", share * 100);
    }
  }
  return 0;
}
