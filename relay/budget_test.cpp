// The relay's budgets as policies, driven with a clock and figures of the test's choosing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relay/memory_budget.h"
#include "relay/places.h"
#include "relay/request_budget.h"

namespace tessary::relay {
namespace {

const proto::IpAddr kNat = proto::IpAddr::v4(198, 51, 100, 7);
const proto::IpAddr kOther = proto::IpAddr::v4(203, 0, 113, 9);

// `prefix`, `n` in hexadecimal, `suffix`: an IPv6 address's text.
std::string fmt_hex(const char* prefix, int n, const char* suffix) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(n));
  return std::string(prefix) + hex + suffix;
}

using Kind = RequestBudget::Verdict::Kind;

// What honest clients send never waits and never closes, at their busiest: a console that starts
// as many sessions as it may keep waiting, signed in, recording each; a relay's restart bringing
// back every console behind one address, each with its token and a few sessions; a host that
// reconnects and rekeys.
TEST(RequestBudget, HonestClientsAtTheirBusiestNeitherWaitNorClose) {
  struct Case {
    const char* what;
    std::size_t connections;
    std::size_t requests_each;
  };
  const std::vector<Case> cases = {
      {"one console: token, login, 64 connects, 64 recording notices, log-out", 1, 1 + 1 + 64 + 64 + 1},
      {"256 consoles behind one address: token and three connects each", 256, 4},
      {"a host: registration and two rekeys", 1, 3},
  };
  for (const auto& c : cases) {
    RequestBudget budget;
    std::uint64_t now = 1000;
    for (ConnId id = 1; id <= c.connections; ++id) budget.opened(id, kNat, now);
    for (ConnId id = 1; id <= c.connections; ++id)
      for (std::size_t i = 0; i < c.requests_each; ++i) {
        auto v = budget.request(id, now);
        ASSERT_EQ(v.kind, Kind::go) << c.what;
        ASSERT_EQ(v.wait.count(), 0) << c.what;
      }
  }
}

TEST(RequestBudget, AConnectionPastItsBurstIsClosedAndItsRateRefillsIt) {
  RequestLimits limits;
  limits.connection_burst = 8;
  limits.connection_rate = 2;  // a request every half second
  RequestBudget budget(limits);
  budget.opened(1, kNat, 0);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(budget.request(1, 0).kind, Kind::go);
  EXPECT_EQ(budget.request(1, 0).kind, Kind::close);
  EXPECT_EQ(budget.request(1, 499).kind, Kind::close);
  EXPECT_EQ(budget.request(1, 500).kind, Kind::go);  // half a second: one more
  // Another connection of the same address has its own.
  budget.opened(2, kNat, 500);
  EXPECT_EQ(budget.request(2, 500).kind, Kind::go);
}

// An address's connections past its burst each wait their turn, one turn per 1/rate, and the
// waits end once the address has had time to refill; another address never waits for it.
TEST(RequestBudget, AnAddressPastItsBurstHasEachRequestWaitItsTurn) {
  RequestLimits limits;
  limits.address_burst = 4;
  limits.address_rate = 10;
  RequestBudget budget(limits);
  for (ConnId id = 1; id <= 4; ++id) budget.opened(id, kNat, 0);
  budget.opened(9, kOther, 0);
  for (ConnId id = 1; id <= 4; ++id) EXPECT_EQ(budget.request(id, 0).wait.count(), 0);
  auto first = budget.request(1, 0);
  EXPECT_EQ(first.kind, Kind::go);
  EXPECT_EQ(first.wait.count(), 100);
  EXPECT_TRUE(first.address_slowed);
  auto second = budget.request(2, 0);
  EXPECT_EQ(second.wait.count(), 200);
  EXPECT_FALSE(second.address_slowed);  // told once
  EXPECT_EQ(budget.request(9, 0).wait.count(), 0);
  // A second later the two turns taken ahead are paid and the address has room again.
  EXPECT_EQ(budget.request(3, 1000).wait.count(), 0);
}

// Reconnecting doesn't give an address a fresh budget: its state stays until it has refilled, and
// is then forgotten. An IPv4 client seen as ::ffff:a.b.c.d is the same address.
TEST(RequestBudget, AnAddressKeepsItsBudgetAcrossReconnectsUntilItHasRefilled) {
  RequestLimits limits;
  limits.address_burst = 4;
  limits.address_rate = 4;
  RequestBudget budget(limits);
  budget.opened(1, kNat, 0);
  for (int i = 0; i < 4; ++i) budget.request(1, 0);
  budget.closed(1, 0);
  budget.opened(2, kNat.mapped(), 10);
  EXPECT_GT(budget.request(2, 10).wait.count(), 0);
  budget.closed(2, 10);
  EXPECT_EQ(budget.addresses(), 1u);
  budget.opened(3, kOther, 3000);  // a look at idle addresses: kNat has refilled by now, and goes
  budget.closed(3, 3000);
  EXPECT_EQ(budget.addresses(), 1u);
  // An address whose only connection carries a session still has it.
  budget.opened(4, kOther, 3000);
  budget.carries_session(4, true);
  budget.opened(5, kNat, 5000);  // the next look
  EXPECT_EQ(budget.addresses(), 2u);
  EXPECT_EQ(budget.request(4, 5000).kind, Kind::go);
}

// One budget for each IPv4 address and each IPv6 /48: a site is handed a /48 (a tunnel broker's
// for free) and picks its networks and their addresses from it at will. Next /48s have their own.
TEST(RequestBudget, AnIpv6SiteSharesOneBudget) {
  RequestLimits limits;
  limits.address_burst = 4;
  limits.address_rate = 1;
  RequestBudget budget(limits);
  const auto ip = [](const char* text) { return *proto::IpAddr::parse(text); };
  budget.opened(1, ip("2001:db8:1:2::1"), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(budget.request(1, 0).wait.count(), 0);
  struct Case {
    const char* address;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", true},  // its /64
      {"2001:db8:1:3::1", true},                   // another /64 of its /56
      {"2001:db8:1:ff00::9", true},                // another /56 of its /48
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:2::1", false},  // the next /48
      {"2001:db8:0:ffff:ffff:ffff:ffff:ffff", false},
      {"198.51.100.7", false},
  };
  ConnId id = 10;
  for (const auto& c : cases) {
    budget.opened(++id, ip(c.address), 0);
    EXPECT_EQ(budget.request(id, 0).wait.count() > 0, c.waits) << c.address;
  }
  EXPECT_TRUE(budget.past_budget(ip("2001:db8:1:abcd::1"), 0));
  // 240 of a /48's networks asking one request each from a fresh budget: one address's 1,024.
  RequestBudget site;
  for (ConnId c = 1; c <= 240; ++c) site.opened(c, ip(("2001:db8:7:" + std::to_string(c) + "::1").c_str()), 0);
  std::size_t waited = 0;
  for (int round = 0; round < 5; ++round)
    for (ConnId c = 1; c <= 240; ++c) waited += site.request(c, 0).wait.count() > 0;
  EXPECT_EQ(waited, 240u * 5 - 1024);
}

// Once every place is held, a newcomer comes in in place of a connection of the address holding
// most, when its own holds at least two fewer (one fewer would only swap them), whatever that
// address's connections carry or ask. A connection that gave up its place holds none from then on, and its
// read loop ending later changes nothing.
TEST(Places, AreSharedOutByAddress) {
  const proto::IpAddr kThird = proto::IpAddr::v4(192, 0, 2, 5);
  const proto::IpAddr kFourth = proto::IpAddr::v4(192, 0, 2, 6);
  RequestLimits limits;
  limits.address_burst = 8;
  RequestBudget budget(limits);
  ConnId next = 0;
  const auto fill = [&](const proto::IpAddr& ip, int n, std::size_t places) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(budget.admit(++next, ip, places, 0).admitted);
  };
  // Below the places anybody comes in, in place of nobody.
  fill(kNat, 5, 10);
  fill(kOther, 4, 10);
  fill(kThird, 1, 10);
  EXPECT_EQ(budget.held(), 10u);
  struct Step {
    const char* what;
    proto::IpAddr from;
    bool admitted;
    std::optional<ConnId> in_place_of;
  };
  const std::vector<Step> steps = {
      {"the address holding most is refused", kNat, false, {}},
      {"one holding one fewer is refused: it would only swap", kOther, false, {}},
      {"one holding two fewer comes in, the newest of the most's goes", kThird, true, 5},
      {"and again while it holds two fewer than the most", kThird, true, {}},
      {"a new address comes in", kFourth, true, {}},
      {"one holding as many as the most is refused", kThird, false, {}},
  };
  for (const auto& st : steps) {
    const auto e = budget.admit(++next, st.from, 10, 0);
    EXPECT_EQ(e.admitted, st.admitted) << st.what;
    if (st.in_place_of) {
      EXPECT_EQ(e.in_place_of, st.in_place_of) << st.what;
    }
    if (e.admitted) {
      EXPECT_TRUE(e.in_place_of.has_value()) << st.what;
    }
    EXPECT_EQ(budget.held(), 10u) << st.what;
  }
  budget.closed(5, 0);  // its read loop ending
  EXPECT_EQ(budget.held(), 10u);

  // Among addresses holding as many, one with a connection without a session gives up first, and
  // of those one past its budget, whichever their order. Four connections each (101-104 behind
  // the NAT, 105-108 behind the other).
  struct Tie {
    const char* what;
    bool nat_past, nat_sessions, other_sessions;
    ConnId gives_up;
  };
  const std::vector<Tie> ties = {
      {"the NAT past its budget", true, false, false, 104},
      {"the other past its budget", false, false, false, 108},
      {"the NAT past its budget, all its connections in sessions", true, true, false, 108},
      {"neither past, the other's connections all in sessions", false, false, true, 104},
  };
  for (const auto& t : ties) {
    RequestBudget b(limits);
    ConnId id = 100;
    for (const auto& ip : {kNat, kOther})
      for (int i = 0; i < 4; ++i) b.admit(++id, ip, 8, 0);
    for (ConnId c = 101; c <= 108; ++c)
      if (c <= 104 ? t.nat_sessions : t.other_sessions) b.carries_session(c, true);
    const ConnId past = t.nat_past ? 101 : 105;
    for (ConnId c = past; c < past + 4; ++c)
      for (int i = 0; i < 3; ++i) b.request(c, 0);
    ASSERT_TRUE(b.past_budget(t.nat_past ? kNat : kOther, 0)) << t.what;
    const auto e = b.admit(++id, kThird, 8, 0);
    ASSERT_TRUE(e.in_place_of) << t.what;
    EXPECT_EQ(*e.in_place_of, t.gives_up) << t.what;
  }
}

// Shutting newcomers out takes as many addresses as there are places: a stranger who holds them
// all from a few addresses gives one up to each newcomer of another address, and the places end
// shared out evenly.
TEST(Places, AFewAddressesCantHoldThemAll) {
  constexpr std::size_t kPlaces = 960;
  RequestBudget budget;
  ConnId next = 0;
  for (std::uint8_t a = 1; a <= 4; ++a)
    for (int i = 0; i < 240; ++i) {
      budget.admit(++next, proto::IpAddr::v4(10, 0, 0, a), kPlaces, 0);
      budget.request(next, 0);
      budget.carries_session(next, true);
    }
  ASSERT_EQ(budget.held(), kPlaces);
  std::map<ConnId, std::uint8_t> holder;
  for (ConnId id = 1; id <= next; ++id) holder[id] = static_cast<std::uint8_t>((id - 1) / 240 + 1);
  for (std::uint8_t a = 5; a <= 8; ++a)
    for (int i = 0; i < 300; ++i) {
      const auto e = budget.admit(++next, proto::IpAddr::v4(10, 0, 0, a), kPlaces, 0);
      if (e.admitted) holder[next] = a;
      if (e.in_place_of) holder.erase(*e.in_place_of);
    }
  EXPECT_EQ(budget.held(), kPlaces);
  std::map<std::uint8_t, std::size_t> held;
  for (const auto& [id, a] : holder) ++held[a];
  ASSERT_EQ(held.size(), 8u);
  // 120 each, give or take the one that would only swap.
  for (const auto& [a, n] : held) {
    EXPECT_GE(n, 119u) << "10.0.0." << int{a};
    EXPECT_LE(n, 121u) << "10.0.0." << int{a};
  }
}

// Which connection of an address gives up its place, in order: first those that asked most beyond
// their own share of the address's budget (never charged for having waited the address's turn
// while others used the turns up; one that opens while its address is past its budget has no
// share to spend; a session only once it asked more than a busy console does), among those that
// asked as much one without a session, then the newer; then those without a session, the newest
// first; then those with one, the newest first. The default limits: four connections asking their
// whole own budget at once drain the address.
TEST(Places, WhoGivesUpAPlaceWithinAnAddress) {
  const auto drain = [](RequestBudget& b, std::uint64_t now) {
    for (ConnId id = 1; id <= 4; ++id) {
      b.opened(id, kNat, now);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(b.request(id, now).kind, Kind::go);
    }
  };
  struct Case {
    const char* what;
    std::function<void(RequestBudget&)> run;
    std::set<ConnId> sessions;
    std::uint64_t at;
    std::vector<ConnId> named;
  };
  // A drains the address (1-4), B (5) asks twice, both times waiting its turn.
  const auto b_asks_twice = [&](RequestBudget& b) {
    drain(b, 0);
    b.opened(5, kNat, 0);
    for (int i = 0; i < 2; ++i) ASSERT_GT(b.request(5, 0).wait.count(), 0);
  };
  const auto a_leaves = [&](RequestBudget& b) {
    b_asks_twice(b);
    for (ConnId id = 1; id <= 4; ++id) b.closed(id, 100);
    b.opened(6, kNat, 100);
  };
  // Flooders 11-18 stay within their share (three requests each) while churners open, ask their
  // four and leave until the address is past its budget; then a console (50) opens, asks
  // `console` requests and meets its host, and one more churner asks its four and stays (9: by
  // age alone it would go last, but it opened with no share to spend).
  const auto churned = [&](int console) {
    return [=](RequestBudget& b) {
      for (ConnId id = 11; id <= 18; ++id) {
        b.opened(id, kNat, 0);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(b.request(id, 0).kind, Kind::go);
      }
      for (ConnId id = 100; !b.past_budget(kNat, 10); ++id) {
        b.opened(id, kNat, 10);
        for (int i = 0; i < 4; ++i) b.request(id, 10);
        b.closed(id, 10);
      }
      b.opened(50, kNat, 20);
      for (int i = 0; i < console; ++i) ASSERT_EQ(b.request(50, 20).kind, Kind::go);
      b.opened(9, kNat, 30);
      for (int i = 0; i < 4; ++i) b.request(9, 30);
    };
  };
  const std::vector<ConnId> flooders = {18, 17, 16, 15, 14, 13, 12, 11};
  const auto then = [](std::vector<ConnId> first, const std::vector<ConnId>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const std::vector<Case> cases = {
      {"A drains the address, B asks twice and carries a session, A leaves: an idle newcomer first", a_leaves, {5},
       100, {6, 5}},
      {"askers that pair into sessions of their own go first, the session within its share last", b_asks_twice,
       {1, 2, 3, 4, 5}, 100, {4, 3, 2, 1, 5}},
      {"a host registered long ago outlasts an idle connection opened a moment ago",
       [&](RequestBudget& b) {
         drain(b, 0);
         b.opened(5, kNat, 0);
         b.request(5, 0);  // its registration, which waits its turn
         b.opened(6, kNat, 1000);
       },
       {}, 1000, {4, 3, 2, 1, 6, 5}},
      {"a console that asked 10 behind flooders within their share and churners", churned(10), {50}, 1000,
       then(then({9}, flooders), {50})},
      {"a console at its busiest, 130, behind the same", churned(130), {50}, 1000, then(then({9}, flooders), {50})},
      {"a session that asked more than a console ever does goes among the askers", churned(200), {50}, 1000,
       then({50, 9}, flooders)},
      {"a console that asked nothing, behind the same", churned(0), {50}, 1000, then(then({9}, flooders), {50})},
  };
  for (const auto& c : cases) {
    RequestBudget budget;
    c.run(budget);
    for (ConnId id : c.sessions) budget.carries_session(id, true);
    EXPECT_EQ(budget.shed(0, c.at), c.named) << c.what;
    EXPECT_EQ(budget.held(), 0u) << c.what;
    EXPECT_TRUE(budget.shed(0, c.at).empty()) << c.what << ": named twice";
  }
}

// A session that ends makes its connection one without a session again, and a session that
// begins is counted at once: told under the dispatcher's lock, it is never applied late.
TEST(Places, ASessionCountsFromTheMomentItIsTold) {
  const proto::IpAddr kThird = proto::IpAddr::v4(192, 0, 2, 5);
  RequestBudget budget;
  budget.admit(1, kNat, 2, 0);
  budget.admit(2, kNat, 2, 0);
  budget.carries_session(2, true);
  EXPECT_EQ(budget.admit(3, kOther, 2, 0).in_place_of, ConnId{1});
  budget.carries_session(3, true);
  budget.carries_session(2, false);
  budget.admit(4, kNat, 3, 0);
  budget.carries_session(4, true);
  // Had 2 still carried its session, the newer session (4) would have gone.
  EXPECT_EQ(budget.admit(5, kThird, 3, 0).in_place_of, ConnId{2});
}

// When the connections take more memory than their estimate and hold more places than that
// leaves, the addresses past their request budgets give up the places beyond, the one holding most
// first; an address within its budget gives up none, whatever it holds.
TEST(Places, PlacesBeyondTheMemoryShareAreShedByAddressesPastTheirBudgets) {
  const proto::IpAddr kThird = proto::IpAddr::v4(192, 0, 2, 5);
  RequestLimits limits;
  limits.address_burst = 8;
  RequestBudget budget(limits);
  ConnId id = 0;
  for (int i = 0; i < 10; ++i) budget.opened(++id, kNat, 0);    // 1-10, within its budget
  for (int i = 0; i < 6; ++i) budget.opened(++id, kOther, 0);   // 11-16
  for (int i = 0; i < 2; ++i) budget.opened(++id, kThird, 0);   // 17-18
  for (ConnId c = 11; c <= 18; ++c)
    for (int i = 0; i < (c <= 16 ? 2 : 3); ++i) budget.request(c, 0);
  ASSERT_TRUE(budget.past_budget(kOther, 0) && !budget.past_budget(kThird, 0) && !budget.past_budget(kNat, 0));
  for (ConnId c = 17; c <= 18; ++c)
    for (int i = 0; i < 3; ++i) budget.request(c, 0);
  ASSERT_TRUE(budget.past_budget(kThird, 0));
  // The other's 6 against the third's 2: the other gives up four, the newest first.
  EXPECT_EQ(budget.shed(14, 0), (std::vector<ConnId>{16, 15, 14, 13}));
  // Then as many each; nobody else is left to shed.
  auto rest = budget.shed(0, 0);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<ConnId>{11, 12, 17, 18}));
  EXPECT_EQ(budget.held(), 10u);
}

proto::IpAddr v6(const std::string& text) { return *proto::IpAddr::parse(text); }

// An office of 20 sessions (40 connections) from `at(session)`, each connection having asked a
// few requests, its sessions begun under `account` (none when empty).
std::set<ConnId> open_office(RequestBudget& budget, ConnId& next, const std::function<proto::IpAddr(int)>& at,
                             std::size_t places, const char* account = "") {
  std::set<ConnId> office;
  for (int s = 0; s < 20; ++s)
    for (int member = 0; member < 2; ++member) {
      EXPECT_TRUE(budget.admit(++next, at(s), places, 0).admitted);
      for (int r = 0; r < 3; ++r) budget.request(next, 0);
      EXPECT_EQ(budget.carries_session(next, true, account), std::nullopt);
      office.insert(next);
    }
  return office;
}

// An office of 20 sessions (40 connections) behind one /64, then a stranger's 960 idle
// connections, 4 from each of 240 networks, at the relay's 960 places. A stranger with a /56 or a
// whole /48 gets what one with an IPv4 address gets: his newcomers take places from his own
// networks, and the office keeps all of its own. 240 IPv4 addresses are 240 strangers: the office,
// one address, comes down to the 4 each of them holds, its sessions among them.
TEST(Places, AnOfficeKeepsItsPlacesBesideASiteOfManyNetworks) {
  constexpr std::size_t kPlaces = 960;
  struct Case {
    const char* what;
    std::function<proto::IpAddr(int network)> stranger;
    std::size_t office_keeps_at_least, office_keeps_at_most;
  };
  const std::vector<Case> cases = {
      {"240 /64s of a /56", [](int n) { return v6(fmt_hex("2001:db8:0:", n, "::1")); }, 40, 40},
      {"240 /64s across 60 /56s of a /48",
       [](int n) { return v6(fmt_hex("2001:db8:0:", (n / 4) * 256 + n % 4, "::1")); }, 40, 40},
      {"240 IPv4 addresses", [](int n) { return proto::IpAddr::v4(10, 1, static_cast<std::uint8_t>(n / 200),
                                                                   static_cast<std::uint8_t>(n % 200 + 1)); },
       4, 4},
  };
  for (const auto& c : cases) {
    RequestBudget budget;
    ConnId next = 0;
    std::set<ConnId> office =
        open_office(budget, next, [](int s) { return v6(fmt_hex("2001:db8:1::a:", s, "")); }, kPlaces);
    for (int n = 0; n < 240; ++n)
      for (int i = 0; i < 4; ++i)
        if (const auto e = budget.admit(++next, c.stranger(n), kPlaces, 10); e.in_place_of)
          office.erase(*e.in_place_of);
    EXPECT_GE(office.size(), c.office_keeps_at_least) << c.what;
    EXPECT_LE(office.size(), c.office_keeps_at_most) << c.what;
    EXPECT_EQ(budget.held(), kPlaces) << c.what;
    // A newcomer of yet another address still comes in.
    EXPECT_TRUE(budget.admit(++next, proto::IpAddr::v4(192, 0, 2, 1), kPlaces, 20).admitted) << c.what;
  }
}

// Once places are shared out by address, ties are the normal state: among many groups holding as
// many, the one with a connection without a session gives up first, and among those one past its
// request budget, however many are tied and whatever order they came in (the first 64 tied were
// all that was looked at, in the order of their addresses in memory). A group's being past its
// budget ends as it refills: one that was, but has refilled, is not taken for one that is.
TEST(Places, AmongGroupsHoldingAsManyTheRankIsExact) {
  RequestLimits limits;
  limits.address_burst = 8;
  limits.address_rate = 8;
  enum class Special { idle, past, past_beside_one_refilled, idle_network_of_a_site };
  struct Case {
    const char* what;
    Special special;
  };
  const std::vector<Case> cases = {
      {"one of 100 addresses holds a connection without a session", Special::idle},
      {"one of 100 addresses of idle connections is past its budget", Special::past},
      {"another was past, but has refilled since", Special::past_beside_one_refilled},
      {"within a /48 of 70 networks holding most, one network holds an idle connection",
       Special::idle_network_of_a_site},
  };
  constexpr int kGroups = 100;
  for (const auto& c : cases)
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
      std::mt19937 rng(seed);
      // The groups: IPv4 addresses and IPv6 /48s, in an order of the seed's.
      std::vector<proto::IpAddr> groups;
      for (int g = 0; g < kGroups; ++g)
        groups.push_back(g % 2 ? proto::IpAddr::v4(10, 2, 0, static_cast<std::uint8_t>(g))
                               : v6(fmt_hex("2001:db8:", g, "::1")));
      std::shuffle(groups.begin(), groups.end(), rng);
      const std::size_t special = rng() % kGroups;
      const std::size_t refilled = (special + 1 + rng() % (kGroups - 1)) % kGroups;
      RequestBudget budget(limits);
      ConnId next = 0;
      std::map<ConnId, std::string> group_of;
      const bool sessions = c.special == Special::idle || c.special == Special::idle_network_of_a_site;
      // The site: a /48 of 70 networks of two connections each, one more than any address holds.
      std::vector<proto::IpAddr> site;
      if (c.special == Special::idle_network_of_a_site) {
        for (int n = 0; n < 70; ++n) site.push_back(v6(fmt_hex("2001:db8:ffff:", n, "::1")));
        std::shuffle(site.begin(), site.end(), rng);
      }
      const std::size_t places = kGroups * 2 + site.size() * 2;
      const auto admit = [&](const proto::IpAddr& ip, bool session, std::uint64_t now) {
        const auto e = budget.admit(++next, ip, places, now);
        ASSERT_TRUE(e.admitted && !e.in_place_of);
        group_of[next] = ip.to_string();
        if (session) budget.carries_session(next, true);
      };
      for (std::size_t g = 0; g < groups.size(); ++g)
        for (int i = 0; i < 2; ++i) admit(groups[g], sessions && !(c.special == Special::idle && g == special && i == 1), 0);
      const std::size_t special_site = rng() % std::max<std::size_t>(site.size(), 1);
      for (std::size_t n = 0; n < site.size(); ++n)
        for (int i = 0; i < 2; ++i) admit(site[n], !(n == special_site && i == 1), 0);
      // Past: more than the burst, one request at a time from each of its two connections.
      const auto drain = [&](const proto::IpAddr& ip, std::uint64_t now) {
        for (const auto& [id, g] : group_of)
          if (g == ip.to_string())
            for (int r = 0; r < 5; ++r) budget.request(id, now);
        ASSERT_TRUE(budget.past_budget(ip, now));
      };
      std::uint64_t now = 0;
      if (c.special == Special::past_beside_one_refilled) {
        drain(groups[refilled], 0);
        now = 5000;
        ASSERT_FALSE(budget.past_budget(groups[refilled], now));
      }
      if (c.special == Special::past || c.special == Special::past_beside_one_refilled) drain(groups[special], now);
      const auto e = budget.admit(++next, proto::IpAddr::v4(192, 0, 2, 1), places, now);
      ASSERT_TRUE(e.in_place_of) << c.what << ", seed " << seed;
      const std::string expected =
          c.special == Special::idle_network_of_a_site ? site[special_site].to_string() : groups[special].to_string();
      EXPECT_EQ(group_of[*e.in_place_of], expected) << c.what << ", seed " << seed;
    }
}

// Places beyond the memory's share are shed by the address past its budget holding most, and
// within it by its network holding most, level by level; the site within its budget keeps all.
TEST(Places, AnAddressPastItsBudgetShedsAlongItsLevels) {
  RequestLimits limits;
  limits.address_burst = 8;
  RequestBudget budget(limits);
  ConnId id = 0;
  // A /48 past its budget: 5 connections in one /56 (4 in one /64, 1 in another), 3 in another
  // /56. An IPv4 address within its budget holds more than either.
  std::map<ConnId, const char*> where;
  for (const char* ip : {"2001:db8:5:100::1", "2001:db8:5:100::2", "2001:db8:5:100::3", "2001:db8:5:100::4",
                         "2001:db8:5:101::1", "2001:db8:5:200::1", "2001:db8:5:200::2", "2001:db8:5:201::1"}) {
    budget.opened(++id, v6(ip), 0);
    where[id] = ip;
  }
  for (ConnId c = 1; c <= 8; ++c) budget.request(c, 0), budget.request(c, 0);
  ASSERT_TRUE(budget.past_budget(v6("2001:db8:5::"), 0));
  for (int i = 0; i < 20; ++i) budget.opened(++id, kNat, 0);
  // 28 held: the /56 of 5 down to 3 beside the other's 3 (its /64 of 4 giving up both), then the
  // two /56s in turn.
  const auto shed = budget.shed(24, 0);
  ASSERT_EQ(shed.size(), 4u);
  std::vector<std::string> nets;
  for (ConnId c : shed) nets.push_back(std::string(where[c]).substr(0, 15));
  EXPECT_EQ(nets[0], "2001:db8:5:100:");
  EXPECT_EQ(nets[1], "2001:db8:5:100:");
  EXPECT_EQ(budget.shed(0, 0).size(), 4u);
  EXPECT_EQ(budget.held(), 20u);
}

// An office of 20 sessions behind one address, then a stranger's 1,100 idle connections from K
// addresses at the relay's 960 places. Sessions begun by a technician signed in with an account
// (the controller's connection and the host's) give up no place to an anonymous newcomer: the
// office keeps all 40 beside 50 addresses or 480, and the stranger's newcomers take places from
// his own addresses. Without an account, the office comes down to what each of his holds.
TEST(Places, SignedInSessionsGiveUpNoPlaceToAnonymousNewcomers) {
  constexpr std::size_t kPlaces = 960;
  struct Case {
    const char* account;
    int addresses;
    std::size_t office_keeps_at_least, office_keeps_at_most;
  };
  const Case cases[] = {{"tech", 50, 40, 40}, {"tech", 480, 40, 40}, {"", 50, 18, 19}, {"", 480, 1, 2}};
  for (const auto& c : cases) {
    RequestBudget budget;
    ConnId next = 0;
    std::set<ConnId> office = open_office(budget, next, [](int) { return kNat; }, kPlaces, c.account);
    std::size_t stranger_in = 0;
    for (int i = 0; i < 1100; ++i) {
      const auto e = budget.admit(++next, proto::IpAddr::v4(10, 2, static_cast<std::uint8_t>(i % c.addresses / 200),
                                                            static_cast<std::uint8_t>(i % c.addresses % 200 + 1)),
                                  kPlaces, 10);
      stranger_in += e.admitted;
      if (e.in_place_of) office.erase(*e.in_place_of);
    }
    const std::string what = std::string(*c.account ? "signed in, " : "anonymous, ") + std::to_string(c.addresses);
    EXPECT_GE(office.size(), c.office_keeps_at_least) << what;
    EXPECT_LE(office.size(), c.office_keeps_at_most) << what;
    EXPECT_EQ(budget.held(), kPlaces) << what;
    EXPECT_GE(stranger_in, kPlaces - 40) << what;
    // The office's newcomer, anonymous until its session begins, meets the stranger's addresses.
    if (*c.account) {
      EXPECT_TRUE(budget.admit(++next, kNat, kPlaces, 20).admitted) << what;
    }
  }
}

// Accounts share what they may hold among themselves: once their sessions hold all but an eighth
// of the places, a session of an account holding at least two fewer takes a place from the account
// holding most, and one that holds as many stays among the anonymous, where any newcomer may take
// its place. A session's end puts its connections back among the anonymous.
TEST(Places, AccountsShareTheirPlacesAmongThemselves) {
  constexpr std::size_t kPlaces = 16;  // 14 for accounts
  ASSERT_EQ(signed_in_places(kPlaces), 14u);
  RequestBudget budget;
  ConnId next = 0;
  const auto open = [&](const proto::IpAddr& from) {
    EXPECT_TRUE(budget.admit(++next, from, kPlaces, 0).admitted);
    return next;
  };
  for (int i = 0; i < 14; ++i) EXPECT_EQ(budget.carries_session(open(kNat), true, "anna"), std::nullopt);
  EXPECT_EQ(budget.held_by_accounts(), 14u);
  // Anna holds most and as many as the accounts may: her next stays anonymous.
  const ConnId anonymous = open(kNat);
  EXPECT_EQ(budget.carries_session(anonymous, true, "anna"), std::nullopt);
  EXPECT_EQ(budget.held_by_accounts(), 14u);
  // Tech's session (the controller's connection and the host's) takes places from hers.
  const ConnId controller = open(kOther);
  EXPECT_EQ(budget.carries_session(controller, true, "tech"), std::optional<ConnId>(14)) << "her newest";
  const ConnId host = open(kOther);
  EXPECT_EQ(budget.carries_session(host, true, "tech"), std::optional<ConnId>(13));
  EXPECT_EQ(budget.held_by_accounts(), 14u);
  // Every place held: a newcomer takes one from the anonymous, never an account's.
  const ConnId idle = open(kNat);
  EXPECT_EQ(budget.admit(++next, proto::IpAddr::v4(192, 0, 2, 1), kPlaces, 0).in_place_of, std::optional<ConnId>(idle));
  EXPECT_FALSE(budget.admit(++next, proto::IpAddr::v4(192, 0, 2, 2), kPlaces, 0).admitted);
  EXPECT_EQ(budget.held_by_accounts(), 14u);
  // Tech's session ends: its connections are anonymous again, and a newcomer may take their places.
  EXPECT_EQ(budget.carries_session(controller, false, ""), std::nullopt);
  EXPECT_EQ(budget.carries_session(host, false, ""), std::nullopt);
  EXPECT_EQ(budget.held_by_accounts(), 12u);
  EXPECT_EQ(budget.admit(++next, proto::IpAddr::v4(192, 0, 2, 3), kPlaces, 0).in_place_of, std::optional<ConnId>(host));
  EXPECT_EQ(budget.held(), kPlaces);
  (void)anonymous;
}

// The accounts' share is of the places judged: once the places shrink with the memory measure,
// the accounts may hold more than their share of them, and nobody sheds places for it (their
// addresses are within their budgets). A newcomer that no anonymous connection gives way to then
// comes in in place of the newest connection of the account holding most, until the accounts are
// back within their share: hosts can still register and technicians come in to sign in.
TEST(Places, AccountsPastTheirShareOfShrunkPlacesGiveWayToNewcomers) {
  RequestBudget budget;
  ConnId next = 0;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(budget.admit(++next, proto::IpAddr::v4(10, 3, 0, static_cast<std::uint8_t>(i + 1)), 16, 0).admitted);
    EXPECT_EQ(budget.carries_session(next, true, i < 8 ? "anna" : "tech"), std::nullopt);
  }
  EXPECT_TRUE(budget.shed(8, 0).empty());
  const auto first = budget.admit(++next, proto::IpAddr::v4(192, 0, 2, 1), 8, 0);
  ASSERT_TRUE(first.admitted);
  EXPECT_TRUE(first.of_an_account);
  EXPECT_EQ(first.in_place_of, std::optional<ConnId>(8)) << "anna's newest";
  std::size_t admitted = 1;
  for (int i = 2; i < 20; ++i)
    admitted += budget.admit(++next, proto::IpAddr::v4(192, 0, 2, static_cast<std::uint8_t>(i)), 8, 0).admitted;
  EXPECT_EQ(admitted, 7u);
  EXPECT_EQ(budget.held_by_accounts(), signed_in_places(8));
}

// An address goes past its request budget by what any of its connections ask, one held under an
// account as well: among groups holding as many, it gives up a place first, in either order of
// their places in memory.
TEST(Places, AnAddressPastItsBudgetByAnAccountsConnectionGivesUpFirst) {
  const auto x = proto::IpAddr::v4(10, 4, 0, 1), y = proto::IpAddr::v4(10, 4, 0, 2);
  for (const bool x_first : {true, false}) {
    RequestLimits limits;
    limits.address_burst = 8;
    limits.address_rate = 1;
    RequestBudget budget(limits);
    ConnId next = 0;
    std::set<ConnId> xs;
    for (const auto& from : x_first ? std::vector{x, y} : std::vector{y, x})
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(budget.admit(++next, from, 5, 0).admitted);
        if (from == x) xs.insert(next);
      }
    ASSERT_TRUE(budget.admit(++next, x, 5, 0).admitted);
    const ConnId technician = next;
    EXPECT_EQ(budget.carries_session(technician, true, "tech"), std::nullopt);
    for (int r = 0; r < 20; ++r) budget.request(technician, 100);
    ASSERT_TRUE(budget.past_budget(x, 100));
    const auto e = budget.admit(++next, proto::IpAddr::v4(10, 4, 0, 3), 5, 100);
    ASSERT_TRUE(e.in_place_of.has_value());
    EXPECT_TRUE(xs.contains(*e.in_place_of)) << (x_first ? "x first" : "y first");
  }
}

// A sixteenth of what the endpoint admits stays free for newcomers' handshakes, at least one, but
// a relay of one place keeps it.
TEST(Places, ASixteenthIsKeptForHandshakes) {
  EXPECT_EQ(places_for(1024), 960u);
  EXPECT_EQ(places_for(64), 60u);
  EXPECT_EQ(places_for(10), 9u);
  EXPECT_EQ(places_for(2), 1u);
  EXPECT_EQ(places_for(1), 1u);
}

}  // namespace
}  // namespace tessary::relay
