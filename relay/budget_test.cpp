// The relay's budgets as policies, driven with a clock and figures of the test's choosing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "relay/admission.h"
#include "relay/memory_budget.h"
#include "relay/places.h"
#include "relay/request_budget.h"

namespace tessary::relay {
namespace {

const proto::IpAddr kNat = proto::IpAddr::v4(198, 51, 100, 7);
const proto::IpAddr kOther = proto::IpAddr::v4(203, 0, 113, 9);

using Kind = RequestBudget::Verdict::Kind;

// The default budget of each connection, with an address's of the test's choosing.
RequestLimits address_limits(double burst, double rate) {
  RequestLimits limits;
  limits.address_burst = burst;
  limits.address_rate = rate;
  return limits;
}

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

// One budget for each IPv4 address and each IPv6 /64 (a subscriber's network, whose addresses it
// may pick at will); IPv6 networks next to each other have their own.
TEST(RequestBudget, AnIpv6NetworkSharesOneBudget) {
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
      {"2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::9", true},
      {"2001:db8:1:3::1", false},
      {"2001:db8:1:1:ffff:ffff:ffff:ffff", false},
  };
  ConnId id = 10;
  for (const auto& c : cases) {
    budget.opened(++id, ip(c.address), 0);
    EXPECT_EQ(budget.request(id, 0).wait.count() > 0, c.waits) << c.address;
  }
}

// Connections named to make room are closing: until their read loops end they are still listed,
// and a later call names others, not them again.
TEST(RequestBudget, AConnectionIsNamedToMakeRoomOnce) {
  RequestLimits limits;
  limits.address_burst = 2;
  limits.address_rate = 1;
  RequestBudget budget(limits);
  for (ConnId id = 1; id <= 3; ++id) budget.opened(id, kNat, 0);
  budget.opened(9, kOther, 0);
  for (int i = 0; i < 3; ++i) budget.request(1, 0);
  auto first = budget.evictable(2, 0).conns;
  auto second = budget.evictable(2, 0).conns;
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  for (ConnId id : first) EXPECT_NE(id, second[0]);
  EXPECT_NE(second[0], 9u);
  EXPECT_TRUE(budget.evictable(2, 0).conns.empty());
  // Their read loops ending later changes nothing.
  for (ConnId id = 1; id <= 3; ++id) budget.closed(id, 0);
  EXPECT_EQ(budget.request(9, 0).kind, Kind::go);
}

// An address goes past its budget because some of its connections ask without pause: those are
// named to make room, the one that asked most beyond its share first; connections that kept
// within their share (an honest session behind the same NAT) are not named while any of those is
// left, and one of them that carries a session never is.
TEST(RequestBudget, TheConnectionsThatAskedMostAreNamedToMakeRoomFirst) {
  RequestBudget budget(address_limits(16, 1));
  // The honest ones in the middle, so that no order of the table puts them last by chance.
  std::vector<ConnId> askers;
  for (ConnId id = 1; id <= 20; ++id) {
    budget.opened(id, kNat, 0);
    if (id != 10 && id != 11) askers.push_back(id);
  }
  budget.request(10, 0);
  budget.request(11, 0);
  for (int round = 0; round < 6; ++round)
    for (ConnId id : askers) budget.request(id, 0);
  for (int i = 0; i < 4; ++i) budget.request(7, 0);  // asks most of all
  ASSERT_TRUE(budget.past_budget(kNat, 0));

  budget.carries_session(10, true);
  const auto first = budget.evictable(1, 0).conns;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], 7u);
  const auto rest = budget.evictable(askers.size() - 1, 0).conns;
  EXPECT_EQ(rest.size(), askers.size() - 1);
  for (ConnId id : rest) EXPECT_TRUE(id != 10 && id != 11) << id << " kept within its share";
  EXPECT_EQ(budget.evictable(2, 0).conns, std::vector<ConnId>{11});
}

// Who is named to make room, in order, once an address is past its budget: a connection is
// charged for what it asked beyond its own share of the address's budget, never for having waited
// its address's turn while others used the turns up; one that opens while its address is past its
// budget has no share to spend; a session that asked no more than a busy console is never named,
// one that asked more goes among the askers; one already closing frees no place; among equals the
// newer goes first. The default limits: four connections asking their whole own budget at
// once drain the address.
TEST(RequestBudget, WhoIsNamedToMakeRoom) {
  const auto drain = [](RequestBudget& b, std::uint64_t now) {
    for (ConnId id = 1; id <= 4; ++id) {
      b.opened(id, kNat, now);
      for (int i = 0; i < 256; ++i) ASSERT_EQ(b.request(id, now).kind, Kind::go);
    }
  };
  struct Case {
    const char* what;
    std::function<void(RequestBudget&)> run;
    std::set<ConnId> sessions, closing;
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
      {"A drains the address, B asks twice and carries a session, A leaves", a_leaves, {5}, {}, 100, {}},
      {"the same a few seconds on, the address still past its budget", a_leaves, {5}, {}, 5000, {}},
      {"askers that pair into sessions of their own go, the session within its share stays", b_asks_twice,
       {1, 2, 3, 4, 5}, {}, 100, {4, 3, 2, 1}},
      {"a host registered long ago outlasts an idle connection opened a moment ago",
       [&](RequestBudget& b) {
         drain(b, 0);
         b.opened(5, kNat, 0);
         b.request(5, 0);  // its registration, which waits its turn
         b.opened(6, kNat, 1000);
       },
       {}, {}, 1000, {4, 3, 2, 1, 6, 5}},
      {"a closing connection is never named",
       [&](RequestBudget& b) {
         drain(b, 0);
         b.opened(5, kNat, 0);
         b.request(5, 0);
       },
       {}, {2, 3}, 100, {4, 1, 5}},
      {"a console that asked 10 behind flooders within their share and churners", churned(10), {50}, {}, 1000,
       then({9}, flooders)},
      {"a console at its busiest, 130, behind the same", churned(130), {50}, {}, 1000, then({9}, flooders)},
      {"a session that asked more than a console ever does goes among the askers", churned(200), {50}, {}, 1000,
       then({50, 9}, flooders)},
      {"a console that asked nothing, behind the same", churned(0), {50}, {}, 1000, then({9}, flooders)},
  };
  for (const auto& c : cases) {
    RequestBudget budget;
    c.run(budget);
    ASSERT_TRUE(budget.past_budget(kNat, c.at)) << c.what;
    for (ConnId id : c.sessions) budget.carries_session(id, true);
    const auto closing = [&](ConnId id) { return c.closing.contains(id); };
    EXPECT_EQ(budget.evictable(16, c.at, closing).conns, c.named) << c.what;
    EXPECT_TRUE(budget.evictable(16, c.at, closing).conns.empty()) << c.what << ": named twice";
  }
}

// Connections that may never be named cost the search nothing: an address past its budget whose
// connections within their share all carry sessions is passed over whole, however many it holds,
// and a session that ends makes its connection one that may be named again.
TEST(RequestBudget, SessionsPastTheirAddressBudgetHideNoFlooder) {
  const proto::IpAddr kThird = proto::IpAddr::v4(192, 0, 2, 5);
  RequestBudget budget;
  // Churners take each address past its budget once its own connections have asked.
  ConnId next = 10'000;
  const auto push_past = [&](const proto::IpAddr& ip, std::uint64_t at) {
    while (!budget.past_budget(ip, at)) {
      budget.opened(++next, ip, at);
      for (int i = 0; i < 4; ++i) budget.request(next, at);
      budget.closed(next, at);
    }
  };
  for (ConnId id = 1; id <= 200; ++id) budget.opened(id, kNat, 0);  // flooders, nothing asked
  push_past(kNat, 0);
  ConnId id = 1000;
  for (const auto& ip : {kOther, kThird}) {
    for (int i = 0; i < 200; ++i) {
      budget.opened(++id, ip, 10);
      budget.request(id, 10);
      budget.carries_session(id, true);
    }
    push_past(ip, 10);
  }
  const auto named = budget.evictable(200, 20);
  EXPECT_FALSE(named.passed_over_most);
  ASSERT_EQ(named.conns.size(), 200u);
  for (ConnId c : named.conns) EXPECT_LE(c, 200u);
  // Nobody else may be named until a session ends.
  EXPECT_TRUE(budget.evictable(8, 20).conns.empty());
  budget.carries_session(1001, false);
  EXPECT_EQ(budget.evictable(8, 20).conns, std::vector<ConnId>{1001});
}

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kBaseline = 11 * kMiB;
constexpr std::uint64_t kHeapBaseline = 3 * kMiB;

// Connections come in while what they really take leaves room for one more in their half of the
// budget: idle ones (about 100 KiB) up to their estimate, busy ones (about 310 KiB) far fewer;
// memory that lanes may account for, or that lanes leave behind, doesn't count against them (the
// small cases have a budget of 16 MiB).
TEST(MemoryBudget, ConnectionsAreAdmittedByWhatTheyReallyTake) {
  struct Case {
    const char* what;
    std::size_t connections;
    std::uint64_t each;  // what a connection takes
    std::uint64_t lanes;  // what one session's lanes hold, counted
    bool admits;
  };
  const std::vector<Case> cases = {
      {"1,000 idle connections", 1000, 100 << 10, 0, true},
      {"1,023 idle connections", 1023, 100 << 10, 0, true},
      {"300 busy connections", 300, 310 << 10, 0, true},
      {"500 busy connections", 500, 310 << 10, 0, false},
      {"a few connections and lanes taking twice their count", 4, 100 << 10, 3 * kMiB, true},
      {"a few connections and what stopped lanes left behind", 10, 1200 << 10, 0, true},
  };
  for (const auto& c : cases) {
    MemoryBudget budget(c.connections < 100 ? 16 * kMiB : 256 * kMiB, kBaseline, kHeapBaseline);
    MemoryBudget::Load load;
    load.connections = c.connections;
    if (c.lanes) load.lanes[7] = c.lanes;
    load.resident = kBaseline + c.connections * c.each + 2 * c.lanes;
    load.heap = kHeapBaseline + c.connections * c.each + 2 * c.lanes;
    auto v = budget.check(load);
    EXPECT_EQ(budget.admits(), c.admits) << c.what;
    EXPECT_EQ(v.admission_changed, !c.admits) << c.what;
    EXPECT_TRUE(v.stop.empty()) << c.what;
  }
}

// The allocator keeps the pages of connections that have gone: the resident figure stays up, and
// only what the heap holds in live blocks says that there is room again.
TEST(MemoryBudget, AdmissionReturnsOnceTheBusyConnectionsHaveGone) {
  MemoryBudget budget(256 * kMiB, kBaseline, kHeapBaseline);
  MemoryBudget::Load load;
  load.connections = 600;
  load.resident = kBaseline + 600 * (310u << 10);
  load.heap = kHeapBaseline + 600 * (310u << 10);
  budget.check(load);
  ASSERT_FALSE(budget.admits());
  EXPECT_GE(budget.per_connection(), 300u << 10);
  load.connections = 100;
  load.heap = kHeapBaseline + 100 * (310u << 10);
  auto v = budget.check(load);
  EXPECT_TRUE(budget.admits());
  EXPECT_TRUE(v.admission_changed);
}

// Past the room the connections leave, the sessions holding the most are stopped, most first,
// until the rest fits; connections' own memory stops none.
TEST(MemoryBudget, LanesPastTheirRoomStopTheSessionsHoldingTheMost) {
  MemoryBudget budget(64 * kMiB, kBaseline);
  MemoryBudget::Load load;
  load.connections = 8;  // 1 MiB by their estimate
  load.lanes = {{1, 10 * kMiB}, {2, 40 * kMiB}, {3, 20 * kMiB}};
  auto v = budget.check(load);
  ASSERT_EQ(v.stop.size(), 1u);
  EXPECT_EQ(v.stop[0].session, 2u);
  EXPECT_TRUE(v.trim);

  MemoryBudget quiet(64 * kMiB, kBaseline);
  load.lanes = {{1, 1 * kMiB}};
  load.connections = 200;
  load.resident = kBaseline + 200 * (310u << 10) + kMiB;
  EXPECT_TRUE(quiet.check(load).stop.empty());
}

// Near what is allowed, a sixteenth of the places is kept for addresses within their request
// budget; once none is left, such a newcomer comes in in place of a connection of an address past
// it, and connections of such addresses beyond the kept places are to be closed.
TEST(Admission, PlacesAreKeptForAddressesWithinTheirRequestBudget) {
  struct Case {
    std::size_t open, allowed;
    bool past_budget;
    Entry entry;
  };
  const std::vector<Case> cases = {
      {100, 1024, false, Entry::admit},
      {100, 1024, true, Entry::admit},
      {959, 1024, true, Entry::admit},
      {960, 1024, true, Entry::refuse},
      {1023, 1024, false, Entry::admit},
      {1024, 1024, false, Entry::admit_in_place_of_another},
      {1024, 1024, true, Entry::refuse},
      {870, 860, false, Entry::admit_in_place_of_another},
  };
  for (const auto& c : cases)
    EXPECT_EQ(entry(c.open, c.allowed, c.past_budget), c.entry) << c.open << " of " << c.allowed << " " << c.past_budget;
  EXPECT_EQ(to_make_room(900, 1024), 0u);
  EXPECT_EQ(to_make_room(1000, 1024), 40u);
  EXPECT_EQ(to_make_room(1002, 870), 186u);
}

// What a check counts as holding places, from the endpoint's figures and the newcomers whose entry
// is being decided: a newcomer closed in its handshake or while waiting to be accepted counts as
// closed, and no more than once.
TEST(Admission, ThePlacesHeldAreTheJudgedConnectionsNotClosed) {
  struct Case {
    const char* what;
    link::quic::Endpoint::Stats stats;
    std::size_t not_closed, judged;
  };
  const std::vector<Case> cases = {
      {"all judged and open", {.connections = 100}, 100, 100},
      {"newcomers in their handshake and the queue",
       {.handshakes = 3, .connections = 100, .accept_queue = 2, .open_unaccepted = 5}, 100, 95},
      {"closed in their handshake", {.handshakes = 3, .connections = 100, .closing = 3}, 97, 97},
      {"closed waiting in the accept queue", {.connections = 100, .accept_queue = 2, .closing = 2}, 98, 98},
      {"closed among newcomers and among the judged",
       {.handshakes = 6, .connections = 100, .accept_queue = 4, .closing = 10, .open_unaccepted = 5}, 90, 85},
      {"handed out, their entry not yet decided", {.connections = 100, .closing = 1, .being_judged = 3}, 99, 96},
      {"more closing than counted", {.connections = 2, .closing = 3, .being_judged = 1}, 0, 0},
      {"all open ones newcomers", {.handshakes = 6, .connections = 10, .closing = 4, .open_unaccepted = 6}, 6, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(not_closed(c.stats), c.not_closed) << c.what;
    EXPECT_EQ(judged(c.stats), c.judged) << c.what;
  }
}

}  // namespace
}  // namespace tessary::relay
