#include "link/direct/choice.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessary::link {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const Instant t0{};

// A path's round trip from a given probe time on (nullopt: no echo comes back).
struct Segment {
  int from_ms;
  std::optional<double> rtt;
};
using Profile = std::vector<Segment>;

std::optional<double> rtt_at(const Profile& p, int at) {
  std::optional<double> r;
  for (auto& s : p)
    if (at >= s.from_ms) r = s.rtt;
  return r;
}

struct Seen {
  int at_ms;
  MediaSwitch sw;
};

// Probes both paths every 250 ms; each echo comes back after its path's round trip and is seen
// before any tick at the same instant or later.
std::vector<Seen> run(const Profile& relay, const Profile& direct, int until_ms, std::map<int, bool> write_failures = {}) {
  PathChoice c;
  std::multimap<int, std::pair<MediaPath, double>> echoes;
  std::vector<Seen> seen;
  for (int now = 0; now <= until_ms; now += 250) {
    for (auto it = echoes.begin(); it != echoes.end() && it->first <= now; it = echoes.erase(it))
      c.echo(it->second.first, it->second.second, t0 + ms(it->first));
    for (auto [path, prof] : {std::pair{MediaPath::Relay, &relay}, std::pair{MediaPath::Direct, &direct}})
      if (auto r = rtt_at(*prof, now)) echoes.emplace(now + static_cast<int>(*r), std::pair{path, *r});
    if (write_failures.count(now)) seen.push_back({now, c.write_failed(t0 + ms(now))});
    if (auto sw = c.tick(t0 + ms(now))) seen.push_back({now, *sw});
  }
  return seen;
}

MediaSwitch to_direct(std::optional<double> relay, double direct) { return {MediaPath::Direct, false, relay, direct}; }
MediaSwitch to_relay(bool lost, std::optional<double> relay, std::optional<double> direct) {
  return {MediaPath::Relay, lost, relay, direct};
}

TEST(PathChoice, SwitchesAsTheRulesSay) {
  const auto none = std::nullopt;
  struct Case {
    std::string name;
    Profile relay, direct;
    int until_ms;
    std::vector<Seen> expect;
    std::map<int, bool> write_failures = {};
  };
  const Case cases[] = {
      // The third direct echo (arriving at 510) makes the tick at 750 switch, while the slow relay
      // has a single sample.
      {"first switch at once, relay not yet measured", {{0, 600}}, {{0, 10}}, 1000, {{750, to_direct(none, 10)}}},
      {"no samples, no switch", {{0, 20}}, {{0, none}}, 3000, {}},
      {"direct 2 ms slower still wins", {{0, 20}}, {{0, 22}}, 1000, {{750, to_direct(20, 22)}}},
      {"direct over 2 ms slower stays on the relay", {{0, 20}}, {{0, 22.5}}, 3000, {}},
      // The relay is measured from the tick at 1750; clearly faster from then, it wins at 4750.
      {"relay 5.5 ms faster for 3 s takes media back",
       {{0, none}, {1000, 20}}, {{0, 25.5}}, 6000,
       {{750, to_direct(none, 25.5)}, {4750, to_relay(false, 20, 25.5)}}},
      {"4.9 ms is within the margin", {{0, none}, {1000, 20}}, {{0, 24.9}}, 6000, {{750, to_direct(none, 24.9)}}},
      // Above 50 ms the margin is 10 %: 7.9 ms slower than an 80 ms relay is still fine.
      {"margin grows with the relay's round trip", {{0, none}, {1000, 80}}, {{0, 87.9}}, 6000,
       {{750, to_direct(none, 87.9)}}},
      // The last echo arrives at 1765; a second later, the tick at 3000 finds it stale. Back no
      // sooner than 5 s, and then only after 2 s of good answers.
      {"silent direct path: lost, 5 s hold, then 2 s",
       {{0, 20}}, {{0, 15}, {2000, none}, {3250, 15}}, 12000,
       {{750, to_direct(20, 15)}, {3000, to_relay(true, 20, 15)}, {10000, to_direct(20, 15)}}},
      // 400 ms round trips: four of them make a 1.6 s window. Last echo at 2150: stale at 3750.
      {"freshness window of 400 ms is 1.6 s", {{0, none}}, {{0, 400}, {2000, none}}, 5000,
       {{1000, to_direct(none, 400)}, {3750, to_relay(true, none, 400)}}},
      // 100 ms round trips keep the floor of 1 s. Last echo at 1850: stale at 3000 (2850 is no tick).
      {"freshness window of 100 ms is 1 s", {{0, none}}, {{0, 100}, {2000, none}}, 5000,
       {{750, to_direct(none, 100)}, {3000, to_relay(true, none, 100)}}},
      // A failed write leaves the direct path at once, even while on the relay, and holds 5 s.
      {"write failure while on direct", {{0, 20}}, {{0, 15}}, 9000,
       {{750, to_direct(20, 15)}, {1500, to_relay(true, 20, 15)}, {1500 + 7000, to_direct(20, 15)}},
       {{1500, true}}},
      {"write failure while on the relay", {{0, 20}}, {{0, 30}}, 2000, {{1000, to_relay(true, 20, 30)}},
       {{1000, true}}},
  };
  for (auto& c : cases) {
    auto seen = run(c.relay, c.direct, c.until_ms, c.write_failures);
    ASSERT_EQ(seen.size(), c.expect.size()) << c.name;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].at_ms, c.expect[i].at_ms) << c.name << " #" << i;
      EXPECT_EQ(seen[i].sw, c.expect[i].sw) << c.name << " #" << i;
    }
  }
}

TEST(PathChoice, StatsKeepTheLastFortySamples) {
  PathStats s;
  s.add(1, t0);
  for (int i = 0; i < 40; ++i) s.add(50 + i, t0 + ms(i));
  EXPECT_EQ(s.count(), 40u);
  EXPECT_EQ(s.smallest(), 50);  // the 1 ms sample was pushed out
  EXPECT_EQ(freshness_window(s), 1s);
  // An echo stamped later than the clock asking counts as just received.
  EXPECT_TRUE(path_is_fresh(s, t0));
  s.forget_echo();
  EXPECT_FALSE(path_is_fresh(s, t0 + ms(40)));
}

TEST(PathChoice, EchoFromTheFutureCountsAsZero) {
  EXPECT_EQ(echo_rtt_ms(5'000, 2'500), 2.5);
  EXPECT_EQ(echo_rtt_ms(5'000, 9'000'000), 0.0);
  EXPECT_EQ(echo_rtt_ms(5'000, 5'000), 0.0);
}

}  // namespace
}  // namespace tessary::link
