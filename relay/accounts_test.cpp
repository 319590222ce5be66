// Technician accounts through the relay's message handling: sign-in, tokens, the failure
// limit, and Connect refused until the controller signed in.
#include "relay/accounts.h"

#include <gtest/gtest.h>

#include "relay/dispatch.h"

namespace tessary::relay {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;

constexpr ConnId kHostConn = 1, kTechConn = 2;

void counting_random(std::span<std::uint8_t> b) {
  static std::uint8_t n = 0;
  for (auto& x : b) x = ++n;
}

struct Relay {
  Dispatcher d{[](std::uint8_t* out, std::size_t n) { counting_random({out, n}); }};
  std::uint64_t now = 1000;

  explicit Relay(bool require_login) {
    auto accounts = Accounts::parse("# user\tpassword\tname\tblocked\nana\ts3cret\tAna Lima\t0\nbob\tpw\tBob\t1\n");
    EXPECT_TRUE(accounts);
    d.set_accounts(Accounts(*accounts, counting_random), require_login);
    d.hello(kHostConn, {0, "desk", "Linux", {}});
    d.hello(kTechConn, {1, "tech", "Linux", {}});
  }
  std::vector<ServerMsg> send(ConnId from, ClientMsg m) {
    auto frame = proto::encode_client_msg(m);
    std::vector<ServerMsg> out;
    for (auto& a : d.frame(from, proto::ByteView(frame).subspan(4), now))
      if (auto* s = std::get_if<Send>(&a); s && s->to == from)
        out.push_back(*proto::decode_server_msg(proto::ByteView(s->frame).subspan(4)));
    return out;
  }
  ServerMsg::Account account(ClientMsg m) {
    auto got = send(kTechConn, std::move(m));
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? ServerMsg::Account{} : std::get<ServerMsg::Account>(got[0].v);
  }
};

std::optional<proto::LoginRefusal> refusal(std::uint32_t n) { return proto::LoginRefusal(n); }

TEST(RelayAccounts, SignInAndTokens) {
  Relay r(false);
  auto ok = r.account(ClientMsg::Login{"ana", "s3cret"});
  EXPECT_EQ(ok.name, std::optional<std::string>("Ana Lima"));
  ASSERT_TRUE(ok.token);
  EXPECT_EQ(ok.token->size(), 64u);
  EXPECT_FALSE(ok.error);

  struct Case {
    ClientMsg m;
    std::optional<proto::LoginRefusal> error;
  };
  const std::vector<Case> cases{
      {ClientMsg::Login{"ana", "s3cre"}, refusal(0)},
      {ClientMsg::Login{"nobody", "s3cret"}, refusal(0)},
      {ClientMsg::Login{"bob", "pw"}, refusal(1)},
      {ClientMsg::AccountToken{"00"}, refusal(2)},
      {ClientMsg::AccountToken{*ok.token}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = r.account(c.m);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.token.has_value(), !c.error);
  }
  EXPECT_TRUE(r.send(kTechConn, ClientMsg{ClientMsg::Reserved{}}).empty());  // the token withdrawn: no answer
  EXPECT_TRUE(r.send(kTechConn, ClientMsg{ClientMsg::RecordingNotice{5}}).empty());
}

TEST(RelayAccounts, FiveFailuresInAMinute) {
  Relay r(false);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.account(ClientMsg::Login{"ana", "no"}).error, refusal(0));
  EXPECT_EQ(r.account(ClientMsg::Login{"ana", "s3cret"}).error, refusal(3));
  r.now += 59999;
  EXPECT_EQ(r.account(ClientMsg::Login{"ana", "s3cret"}).error, refusal(3));
  r.now += 1;
  EXPECT_FALSE(r.account(ClientMsg::Login{"ana", "s3cret"}).error);
}

TEST(RelayAccounts, ConnectWaitsForSignIn) {
  Relay r(true);
  auto reg = r.send(kHostConn, ClientMsg{ClientMsg::Register{std::nullopt, true, false}});
  ASSERT_EQ(reg.size(), 1u);
  ClientMsg::Connect c;
  c.req_id = 3;
  c.code = std::get<ServerMsg::Registered>(reg[0].v).code;
  c.init = {1};
  auto refused = r.send(kTechConn, ClientMsg{c});
  ASSERT_EQ(refused.size(), 1u);
  auto& cr = std::get<ServerMsg::ConnectResult>(refused[0].v);
  EXPECT_FALSE(cr.grant);
  EXPECT_EQ(cr.error, proto::ConnectRefusal(proto::ConnectRefusal::LoginRequired));
  EXPECT_EQ(r.account(ClientMsg::Login{"ana", "no"}).error, refusal(0));
  EXPECT_FALSE(std::get<ServerMsg::ConnectResult>(r.send(kTechConn, ClientMsg{c})[0].v).grant);
  EXPECT_FALSE(r.account(ClientMsg::Login{"ana", "s3cret"}).error);
  EXPECT_TRUE(std::get<ServerMsg::ConnectResult>(r.send(kTechConn, ClientMsg{c})[0].v).grant);
}

TEST(RelayAccounts, FileLinesAreChecked) {
  for (const char* bad : {"ana\tpw\tAna\n", "ana\tpw\tAna\tyes\n", "\tpw\tAna\t0\n", "ana pw Ana 0\n"}) {
    auto r = Accounts::parse(bad);
    ASSERT_FALSE(r) << bad;
    // The message names the line and never its content.
    EXPECT_EQ(r.error().to_string().find("pw"), std::string::npos);
  }
  auto ok = Accounts::parse("a\t\tA\t0\r\n\n# c\nb\tp w\tB B\t1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_TRUE(ok->at("b").blocked);
  EXPECT_EQ(ok->at("b").password, "p w");
}

}  // namespace
}  // namespace tessary::relay
