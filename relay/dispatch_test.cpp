/*
 * Drives a Dispatcher in memory, with no network: each test introduces connections through
 * `hello`, feeds encoded client messages to `frame`, and decodes the actions that come back to
 * check who is answered and with what. The random bytes behind codes and secrets come from a
 * seeded generator, so a run repeats exactly. Order matters throughout: a connection's frames are
 * read only after its `hello`, and a controller's Connect needs the code from a Registered answer
 * decoded earlier in the same test.
 */
#include "relay/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace tessary::relay {
namespace {

// The callback outlives this function inside the Dispatcher, so it shares ownership of the
// generator; a reference to a local would dangle.
Dispatcher make_dispatcher() {
  auto rng = std::make_shared<std::mt19937_64>(7);
  return Dispatcher([rng](std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((*rng)());
  });
}

// Dispatcher::frame takes the body alone, so the four bytes the encoder puts ahead of it are
// skipped. The view points into `frame`, which has to outlive it.
proto::ByteView body_of(const proto::Bytes& frame) { return {frame.data() + 4, frame.size() - 4}; }

// The caller names the connection it expects to be answered, so a message sent to the wrong side
// fails here even when its content is right.
proto::ServerMsg decoded(const Action& a, ConnId to) {
  const auto* s = std::get_if<Send>(&a);
  EXPECT_TRUE(s);
  EXPECT_EQ(s->to, to);
  auto m = proto::decode_server_msg(body_of(s->frame));
  EXPECT_TRUE(m) << m.error().to_string();
  return *m;
}

// The clock stands at 0 for every message, so no test here depends on time passing.
std::vector<Action> send_msg(Dispatcher& d, ConnId from, proto::ClientMsg m) {
  auto frame = proto::encode_client_msg(m);
  return d.frame(from, body_of(frame), 0);
}

constexpr ConnId kHostId = 1, kControllerId = 2, kStrangerId = 3;

// Loopback addresses that differ in last byte and port, so a test can tell whose address the relay
// passed on.
proto::SocketAddr addr(std::uint8_t last, std::uint16_t port) { return {proto::IpAddr::v4(127, 0, 0, last), port}; }

TEST(Dispatch, RegisterConnectAndIncoming) {
  auto d = make_dispatcher();
  d.hello(kHostId, {0, "desk", "Linux", addr(1, 5000)});
  d.hello(kControllerId, {1, "tech", "Linux", addr(2, 6000)});

  auto reg = send_msg(d, kHostId, {proto::ClientMsg::Register{std::nullopt, true, false}});
  ASSERT_EQ(reg.size(), 1u);
  auto registered = std::get<proto::ServerMsg::Registered>(decoded(reg[0], kHostId).v);
  EXPECT_GE(registered.code, 100000u);

  proto::ClientMsg::Connect c;
  c.req_id = 24;
  c.code = registered.code;
  // Arbitrary bytes: the relay hands them on as they are, which the comparison with
  // `incoming.init` below checks.
  c.init = {1, 2, 3, 0xff};
  auto acts = send_msg(d, kControllerId, {c});
  // The controller's answer comes first, then the host's notice; the indexes below rely on that
  // order.
  ASSERT_EQ(acts.size(), 2u);
  auto result = std::get<proto::ServerMsg::ConnectResult>(decoded(acts[0], kControllerId).v);
  EXPECT_EQ(result.req_id, 24u);
  ASSERT_TRUE(result.grant);
  EXPECT_EQ(result.grant->host_name, "desk");
  EXPECT_EQ(result.grant->host_os, "Linux");
  // Each side is told its own address as the relay sees it: the controller gets port 6000 here,
  // the host gets port 5000 in `incoming.observed`. Of its peer the host learns the IP address.
  EXPECT_EQ(result.grant->observed, addr(2, 6000));
  auto incoming = std::get<proto::ServerMsg::Incoming>(decoded(acts[1], kHostId).v);
  EXPECT_EQ(incoming.session_id, result.grant->session_id);
  EXPECT_EQ(incoming.peer.name, "tech");
  EXPECT_EQ(incoming.peer.ip, proto::IpAddr::v4(127, 0, 0, 2));
  EXPECT_EQ(incoming.observed, addr(1, 5000));
  EXPECT_EQ(incoming.init, c.init);

  // Each member's traffic goes to the other one; knowing the session's id is not enough for a
  // connection outside it.
  EXPECT_EQ(d.route(incoming.session_id, kHostId), kControllerId);
  EXPECT_EQ(d.route(incoming.session_id, kControllerId), kHostId);
  EXPECT_EQ(d.route(incoming.session_id, kStrangerId), std::nullopt);
}

TEST(Dispatch, RefusalsOfflineAndHostOnline) {
  auto d = make_dispatcher();
  d.hello(kHostId, {0, "desk", "Linux", addr(1, 5000)});
  d.hello(kControllerId, {1, "tech", "Linux", addr(2, 6000)});
  auto reg = std::get<proto::ServerMsg::Registered>(
      decoded(send_msg(d, kHostId, {proto::ClientMsg::Register{std::nullopt, true, false}})[0], kHostId).v);

  proto::ClientMsg::Connect c;
  c.req_id = 1;
  // With a single host registered, every other code is free. 999999 will do unless the host
  // happened to draw it, and then 999998 does.
  c.code = reg.code == 999999 ? 999998 : 999999;
  auto nf = std::get<proto::ServerMsg::ConnectResult>(decoded(send_msg(d, kControllerId, {c})[0], kControllerId).v);
  EXPECT_FALSE(nf.grant);
  EXPECT_EQ(proto::connect_refusal_problem(nf.error).kind(), proto::ProblemKind::CodeNotFound);

  // The code outlives its host's connection: the same Connect is now refused as offline, not as
  // unknown.
  d.closed(kHostId);
  c.code = reg.code;
  auto off = std::get<proto::ServerMsg::ConnectResult>(decoded(send_msg(d, kControllerId, {c})[0], kControllerId).v);
  EXPECT_EQ(proto::connect_refusal_problem(off.error).kind(), proto::ProblemKind::HostOffline);

  // The host returns under a new connection id and port, and claims its old code with the saved
  // secret. The controller, whose only tie to that code is the attempt just refused, is told that
  // the host is back.
  ConnId back = 4;
  d.hello(back, {0, "desk", "Linux", addr(1, 5001)});
  auto acts = send_msg(d, back, {proto::ClientMsg::Register{proto::SavedCode{reg.code, reg.secret}, true, false}});
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(std::get<proto::ServerMsg::Registered>(decoded(acts[0], back).v).code, reg.code);
  EXPECT_EQ(std::get<proto::ServerMsg::HostOnline>(decoded(acts[1], kControllerId).v).code, reg.code);
}

TEST(Dispatch, RekeyAndRelease) {
  auto d = make_dispatcher();
  d.hello(kHostId, {0, "desk", "Linux", addr(1, 5000)});
  auto reg = std::get<proto::ServerMsg::Registered>(
      decoded(send_msg(d, kHostId, {proto::ClientMsg::Register{std::nullopt, true, false}})[0], kHostId).v);
  // Rekey has to present the current secret and brings back a new one. Presenting the old one
  // again gets no answer at all, not even a close.
  auto rk = send_msg(d, kHostId, {proto::ClientMsg::Rekey{reg.secret}});
  ASSERT_EQ(rk.size(), 1u);
  EXPECT_NE(std::get<proto::ServerMsg::Rekeyed>(decoded(rk[0], kHostId).v).secret, reg.secret);
  EXPECT_TRUE(send_msg(d, kHostId, {proto::ClientMsg::Rekey{reg.secret}}).empty());  // the old secret is void

  // A release is answered by closing the host's own connection with the normal code, not by a
  // message.
  auto rel = send_msg(d, kHostId, {proto::ClientMsg::ReleaseCode{}});
  ASSERT_EQ(rel.size(), 1u);
  const auto& close = std::get<Close>(rel[0]);
  EXPECT_EQ(close.conn, kHostId);
  EXPECT_EQ(close.code, kCloseNormal);
}

// A session is begun under the account its controller signed in with, by password or by token,
// and its two connections are held under it (relay/request_budget.h); a controller that didn't
// sign in begins it under none.
TEST(Dispatch, ASessionIsBegunUnderItsControllersAccount) {
  auto d = make_dispatcher();
  // One account, with a constant in place of random bytes. Login stays optional (the `false` at
  // the end), or the stranger, who never signs in, couldn't begin a session below.
  d.set_accounts(Accounts(*Accounts::parse("tech\tpw\tTech\t0\n"), [](std::span<std::uint8_t> b) {
                   std::fill(b.begin(), b.end(), std::uint8_t{7});
                 }),
                 false);
  std::vector<std::tuple<ConnId, bool, std::string>> told;
  // Set before any session begins, so that `told` holds the reports of both from the start.
  d.watch_membership([&](ConnId id, const Registry::Membership& m) { told.emplace_back(id, m.in_session, m.account); });
  d.hello(kHostId, {0, "desk", "Linux", addr(1, 5000)});
  d.hello(kControllerId, {1, "tech", "Linux", addr(2, 6000)});
  d.hello(kStrangerId, {1, "other", "Linux", addr(3, 7000)});
  auto reg = send_msg(d, kHostId, {proto::ClientMsg::Register{std::nullopt, true, false}});
  const auto code = std::get<proto::ServerMsg::Registered>(decoded(reg[0], kHostId).v).code;
  (void)send_msg(d, kControllerId, {proto::ClientMsg::Login{"tech", "pw"}});
  proto::ClientMsg::Connect c;
  c.code = code;
  (void)send_msg(d, kStrangerId, {c});
  (void)send_msg(d, kControllerId, {c});
  using Told = std::vector<std::tuple<ConnId, bool, std::string>>;
  // Each session reports its host first, then its controller. The host appears twice: it is still
  // in the stranger's session when the signed-in controller's begins, and is then reported under
  // that account.
  EXPECT_EQ(told, (Told{{kHostId, true, ""}, {kStrangerId, true, ""}, {kHostId, true, "tech"}, {kControllerId, true, "tech"}}));
}

TEST(Dispatch, BadFramesAreRefusedOrSkipped) {
  auto d = make_dispatcher();
  d.hello(kControllerId, {1, "tech", "Linux", addr(2, 6000)});
  struct Case {
    const char* name;
    proto::Bytes body;
    bool closes;
  };
  const Case cases[] = {
      {"a variant from a newer client is skipped", {0x82, 0x09, 0x80}, false},
      {"index 0 is skipped too", {0x82, 0x00, 0x80}, false},
      {"empty body", {}, true},
      {"not an enum", {0x01}, true},
      {"Connect missing its fields", {0x82, 0x02, 0x81, 0x01}, true},
      {"Rekey with a 15-byte secret", {0x82, 0x04, 0x81, 0x4f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  // All cases share one connection. A Close is only returned as an action, and the Dispatcher goes
  // on reading the connection's frames until `closed` is called, so one case doesn't silence the
  // next.
  for (const auto& c : cases) {
    auto acts = d.frame(kControllerId, c.body, 0);
    if (c.closes) {
      ASSERT_EQ(acts.size(), 1u) << c.name;
      EXPECT_EQ(std::get<Close>(acts[0]).code, kCloseProtocol) << c.name;
    } else {
      EXPECT_TRUE(acts.empty()) << c.name;
    }
  }
  // A connection without an answered hello is not listened to.
  EXPECT_TRUE(d.frame(99, proto::ByteView{}, 0).empty());
}

}  // namespace
}  // namespace tessary::relay
