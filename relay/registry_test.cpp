#include "relay/registry.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

namespace tessary::relay {
namespace {

Registry make(Limits limits = {}, std::uint32_t seed = 1) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return Registry([rng](std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((*rng)());
  }, limits);
}

const Peer kHost{"desk", "Linux"};

TEST(Registry, CodesAreSixDigitsAndSavedPairsKeepThem) {
  auto r = make();
  auto a = r.register_host(1, kHost, std::nullopt, false);
  EXPECT_GE(a.code, 100000u);
  EXPECT_LE(a.code, 999999u);
  r.closed(1);

  // The matching secret keeps the code and the secret; rotate keeps the code only.
  auto b = r.register_host(2, kHost, std::pair{a.code, a.secret}, false);
  EXPECT_EQ(b.code, a.code);
  EXPECT_EQ(b.secret, a.secret);
  auto c = r.register_host(2, kHost, std::pair{a.code, a.secret}, true);
  EXPECT_EQ(c.code, a.code);
  EXPECT_NE(c.secret, a.secret);

  // A wrong secret, or an unknown code, gets a new code.
  Secret wrong = c.secret;
  wrong[0] ^= 1;
  auto d = r.register_host(3, kHost, std::pair{a.code, wrong}, false);
  EXPECT_NE(d.code, a.code);
  auto e = r.register_host(4, kHost, std::pair{std::uint32_t{123456}, wrong}, false);
  EXPECT_NE(e.code, a.code);
}

TEST(Registry, ManyCodesNeverStartWithZero) {
  auto r = make();
  for (ConnId i = 1; i <= 2000; ++i) {
    auto g = r.register_host(i, kHost, std::nullopt, false);
    ASSERT_GE(g.code, 100000u);
    ASSERT_LE(g.code, 999999u);
  }
}

TEST(Registry, CodesDoNotPileUp) {
  Limits limits;
  limits.offline_codes = 3;
  auto r = make(limits);
  // Registering again on one connection gives up the code it held.
  auto a = r.register_host(1, kHost, std::nullopt, false);
  auto b = r.register_host(1, kHost, std::nullopt, false);
  EXPECT_EQ(std::get<Refusal>(r.connect(9, a.code, std::nullopt, 0)), Refusal::NotFound);
  EXPECT_TRUE(std::holds_alternative<Granted>(r.connect(9, b.code, std::nullopt, 0)));
  // Hosts that went away are remembered up to the limit, the longest gone forgotten first.
  std::vector<Registered> gone;
  for (ConnId c = 10; c < 15; ++c) {
    gone.push_back(r.register_host(c, kHost, std::nullopt, false));
    r.closed(c);
  }
  EXPECT_EQ(std::get<Refusal>(r.connect(9, gone[0].code, std::nullopt, 0)), Refusal::NotFound);
  EXPECT_EQ(std::get<Refusal>(r.connect(9, gone[1].code, std::nullopt, 0)), Refusal::NotFound);
  EXPECT_EQ(std::get<Refusal>(r.connect(9, gone[4].code, std::nullopt, 0)), Refusal::Offline);
  EXPECT_EQ(r.register_host(20, kHost, std::pair{gone[4].code, gone[4].secret}, false).code, gone[4].code);
}

TEST(Registry, ReconnectingHostReplacesItsOldConnection) {
  auto r = make();
  auto a = r.register_host(1, kHost, std::nullopt, false);
  auto b = r.register_host(2, kHost, std::pair{a.code, a.secret}, false);
  ASSERT_TRUE(b.replaced);
  EXPECT_EQ(*b.replaced, 1u);
  auto g = r.connect(9, a.code, std::nullopt, 0);
  ASSERT_TRUE(std::holds_alternative<Granted>(g));
  EXPECT_EQ(std::get<Granted>(g).host, 2u);
  // The old connection's close later doesn't take the code offline.
  r.closed(1);
  EXPECT_TRUE(std::holds_alternative<Granted>(r.connect(9, a.code, std::nullopt, 0)));
}

TEST(Registry, ConnectGrantsAndRefuses) {
  Limits limits;
  limits.sessions_per_host = 2;
  auto r = make(limits);
  auto h = r.register_host(1, kHost, std::nullopt, false);
  std::uint32_t unknown = h.code == 999999 ? 999998 : 999999;

  EXPECT_EQ(std::get<Refusal>(r.connect(10, unknown, std::nullopt, 0)), Refusal::NotFound);

  auto g = std::get<Granted>(r.connect(10, h.code, std::nullopt, 0));
  EXPECT_EQ(g.host, 1u);
  EXPECT_EQ(g.host_peer.name, "desk");
  EXPECT_EQ(r.other_member(g.session_id, 10), ConnId{1});
  EXPECT_EQ(r.other_member(g.session_id, 1), ConnId{10});
  EXPECT_EQ(r.other_member(g.session_id, 11), std::nullopt);  // a third client is no member
  EXPECT_EQ(r.other_member(g.session_id + 1, 10), std::nullopt);

  ASSERT_TRUE(std::holds_alternative<Granted>(r.connect(11, h.code, std::nullopt, 0)));
  EXPECT_EQ(std::get<Refusal>(r.connect(12, h.code, std::nullopt, 0)), Refusal::Busy);
  EXPECT_EQ(std::get<Refusal>(r.connect(1, h.code, std::nullopt, 0)), Refusal::Busy);  // itself

  // Offline: the code is kept, the controller waits, and hears when the host returns.
  r.closed(1);
  EXPECT_EQ(r.session_count(), 0u);
  EXPECT_EQ(std::get<Refusal>(r.connect(12, h.code, std::nullopt, 0)), Refusal::Offline);
  EXPECT_EQ(std::get<Refusal>(r.connect(13, h.code, std::nullopt, 0)), Refusal::Offline);
  r.closed(13);  // gone before the host came back
  auto back = r.register_host(2, kHost, std::pair{h.code, h.secret}, false);
  EXPECT_EQ(back.code, h.code);
  EXPECT_EQ(back.waiting, std::vector<ConnId>{12});
  // Told once.
  r.closed(2);
  EXPECT_TRUE(r.register_host(3, kHost, std::pair{h.code, h.secret}, false).waiting.empty());
}

TEST(Registry, RateLimitPerController) {
  Limits limits;
  limits.connects_per_window = 3;
  limits.window_ms = 1000;
  auto r = make(limits);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<Refusal>(r.connect(5, 100001, std::nullopt, 10)), Refusal::NotFound);
  EXPECT_EQ(std::get<Refusal>(r.connect(5, 100001, std::nullopt, 500)), Refusal::RateLimited);
  EXPECT_EQ(std::get<Refusal>(r.connect(6, 100001, std::nullopt, 500)), Refusal::NotFound);  // others unaffected
  EXPECT_EQ(std::get<Refusal>(r.connect(5, 100001, std::nullopt, 1010)), Refusal::NotFound);  // window moved on
}

TEST(Registry, RekeyVoidsEarlierResumeTokens) {
  auto r = make();
  auto h = r.register_host(1, kHost, std::nullopt, false);
  auto g = std::get<Granted>(r.connect(10, h.code, std::nullopt, 0));
  // The token works until the host rekeys.
  EXPECT_TRUE(std::holds_alternative<Granted>(r.connect(10, h.code, g.resume, 0)));
  Secret wrong = h.secret;
  wrong[5] ^= 0x40;
  EXPECT_EQ(r.rekey(1, wrong), std::nullopt);
  EXPECT_EQ(r.rekey(10, h.secret), std::nullopt);  // not a host
  auto fresh = r.rekey(1, h.secret);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, h.secret);
  EXPECT_EQ(std::get<Refusal>(r.connect(10, h.code, g.resume, 0)), Refusal::Revoked);
  // Without a token, or with one issued afterwards, connecting works.
  auto g2 = std::get<Granted>(r.connect(10, h.code, std::nullopt, 0));
  EXPECT_TRUE(std::holds_alternative<Granted>(r.connect(10, h.code, g2.resume, 0)));
  // Rotation at registration voids them too.
  r.closed(1);
  r.register_host(2, kHost, std::pair{h.code, *fresh}, true);
  EXPECT_EQ(std::get<Refusal>(r.connect(10, h.code, g2.resume, 0)), Refusal::Revoked);
}

TEST(Registry, EndingOneSessionLeavesTheOthersAndFreesItsSlot) {
  Limits limits;
  limits.sessions_per_host = 2;
  auto r = make(limits);
  auto h = r.register_host(1, kHost, std::nullopt, false);
  auto a = std::get<Granted>(r.connect(10, h.code, std::nullopt, 0));
  auto b = std::get<Granted>(r.connect(11, h.code, std::nullopt, 0));
  EXPECT_TRUE(r.end_session(a.session_id));
  EXPECT_FALSE(r.end_session(a.session_id));
  EXPECT_EQ(r.other_member(a.session_id, 10), std::nullopt);
  EXPECT_EQ(r.other_member(a.session_id, 1), std::nullopt);
  EXPECT_EQ(r.other_member(b.session_id, 11), ConnId{1});
  EXPECT_TRUE(std::holds_alternative<Granted>(r.connect(10, h.code, std::nullopt, 0)));
  // The members' later departure finds nothing of it.
  EXPECT_EQ(r.closed(10).size(), 1u);
}

TEST(Registry, ReleaseForgetsTheCodeAndEndsSessions) {
  auto r = make();
  auto h = r.register_host(1, kHost, std::nullopt, false);
  auto g = std::get<Granted>(r.connect(10, h.code, std::nullopt, 0));
  auto ended = r.release(1);
  EXPECT_EQ(ended, std::vector<std::uint64_t>{g.session_id});
  EXPECT_EQ(r.session(g.session_id), std::nullopt);
  EXPECT_EQ(std::get<Refusal>(r.connect(10, h.code, std::nullopt, 0)), Refusal::NotFound);
  // The old pair no longer holds the code.
  EXPECT_NE(r.register_host(2, kHost, std::pair{h.code, h.secret}, false).code, 0u);
}

// Whoever watches who carries a session (the request budget) hears of each change of a
// connection's membership, by every way a session begins and ends, and of nothing else: its first
// session, the end of its last, and the account that its sessions were begun under.
// Session ids are random: each seed orders them another way, and the account a connection is
// held under follows the order its sessions began in, not their ids.
TEST(Registry, AConnectionsMembershipIsToldAsItChanges) {
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    auto r = make({}, seed);
    using Told = std::vector<std::tuple<ConnId, bool, std::string>>;
    Told told;
    r.watch_membership([&](ConnId id, const Registry::Membership& m) { told.emplace_back(id, m.in_session, m.account); });
    auto h = r.register_host(1, kHost, std::nullopt, false);
    auto a = std::get<Granted>(r.connect(10, h.code, std::nullopt, 0));
    auto b = std::get<Granted>(r.connect(11, h.code, std::nullopt, 0, "tech"));
    (void)std::get<Granted>(r.connect(12, h.code, std::nullopt, 0, "anna"));
    (void)std::get<Granted>(r.connect(13, h.code, std::nullopt, 0));
    EXPECT_EQ(told, (Told{{1, true, ""}, {10, true, ""}, {1, true, "tech"}, {11, true, "tech"}, {12, true, "anna"},
                          {13, true, ""}}));
    told.clear();
    r.end_session(b.session_id);
    EXPECT_EQ(told, (Told{{1, true, "anna"}, {11, false, ""}}));
    told.clear();
    r.end_session(a.session_id);
    EXPECT_EQ(told, (Told{{10, false, ""}}));
    told.clear();
    r.closed(12);
    EXPECT_EQ(told, (Told{{1, true, ""}, {12, false, ""}}));
    told.clear();
    r.release(1);
    EXPECT_EQ(told, (Told{{13, false, ""}, {1, false, ""}}));
  }
}

}  // namespace
}  // namespace tessary::relay
