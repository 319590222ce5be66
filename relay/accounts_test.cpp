// Technician accounts through the relay's message handling: sign-in, tokens, the failure
// limit, what made-up user names leave behind, and Connect refused until the controller signed in.
#include "relay/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/testing/log_capture.h"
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

Accounts two_accounts() {
  return Accounts(*Accounts::parse("ana\ts3cret\tAna Lima\t0\nbob\tpw\tBob\t1\n"), counting_random);
}

std::optional<proto::LoginRefusal> login_error(Accounts& a, std::string_view user, std::string_view password,
                                               std::uint64_t now) {
  auto r = a.login(user, password, now);
  if (auto* no = std::get_if<proto::LoginRefusal>(&r)) return *no;
  return std::nullopt;
}

// A name with an account and one without meet the same answers, wrong password after wrong
// password and then a minute later, beside other names' failures: the answers tell nothing.
TEST(RelayAccounts, NamesWithoutAccountsAreAnsweredAlike) {
  auto trace = [](std::string_view user) {
    Accounts a = two_accounts();
    std::vector<std::optional<proto::LoginRefusal>> got;
    std::uint64_t now = 1000;
    for (int i = 0; i < 4; ++i) got.push_back(login_error(a, "someone else " + std::to_string(i), "x", now));
    for (int i = 0; i < 7; ++i) got.push_back(login_error(a, user, "wrong", now += 1000));
    got.push_back(login_error(a, "fresh", "x", now));
    got.push_back(login_error(a, user, "wrong", now + 60000));
    return got;
  };
  const auto known = trace("ana"), unknown = trace("nobody");
  EXPECT_EQ(known, unknown);
  ASSERT_EQ(known.size(), 13u);
  EXPECT_EQ(known[8], refusal(0));   // the fifth failure
  EXPECT_EQ(known[9], refusal(3));   // then refused for the minute
  EXPECT_EQ(known[11], refusal(0));  // a fresh name is not
  EXPECT_EQ(known[12], refusal(0));  // nor this one once the minute has passed
}

// Made-up names, short and as long as a request holds, keep a bounded count of entries, and
// the flood neither lifts an account's limit nor outlives the minute.
TEST(RelayAccounts, MadeUpNamesLeaveLittleBehind) {
  Accounts a = two_accounts();
  std::uint64_t now = 1000;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_error(a, "ana", "no", now), refusal(0));

  std::string long_name(60000, 'x');
  for (int i = 0; i < 10000; ++i) {
    auto digits = std::to_string(i);
    long_name.replace(0, digits.size(), digits);
    ASSERT_EQ(login_error(a, long_name, "pw", now), refusal(0));
  }
  EXPECT_EQ(login_error(a, std::string(Accounts::kUserMax + 1, 'a'), "pw", now), refusal(0));
  EXPECT_EQ(a.failing_names(), 1u);  // ana's

  for (std::size_t i = 0; i < 10000; ++i) {
    // 1-byte names first, then longer ones up to the bound.
    std::string name = i < 256 ? std::string(1, static_cast<char>(i)) : std::to_string(i);
    if (i % 2 == 1) name.resize(Accounts::kUserMax, '.');
    ASSERT_EQ(login_error(a, name, "pw", now + i), refusal(0));
  }
  EXPECT_EQ(a.failing_names(), 10001u);
  for (std::size_t i = 0; i < Accounts::kNamesKept - 10001; ++i)
    ASSERT_EQ(login_error(a, "made up " + std::to_string(i), "pw", now + 10000), refusal(0));
  EXPECT_EQ(a.failing_names(), Accounts::kNamesKept);
  EXPECT_EQ(login_error(a, "ana", "s3cret", now + 10000), refusal(3));
  for (std::size_t i = 0; i < Accounts::kNamesKept; ++i)
    ASSERT_EQ(login_error(a, "more made up " + std::to_string(i), "pw", now + 10000), refusal(0));
  EXPECT_EQ(a.failing_names(), Accounts::kNamesKept);

  // A minute after the flood its names have passed.
  EXPECT_EQ(login_error(a, "late", "pw", now + 70000), refusal(0));
  EXPECT_EQ(a.failing_names(), 1u);
}

// Five failures each for an account's name and a made-up one, then other names up to the
// table's room and past it: both names stay refused to the end of their minute, alike. Before,
// both were forgotten past the room, and each had five more guesses.
TEST(RelayAccounts, LockedNamesOutlastAFloodAlike) {
  for (const std::size_t others : {Accounts::kNamesKept - 2, Accounts::kNamesKept + 1}) {
    Accounts a = two_accounts();
    const std::uint64_t now = 1000;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(login_error(a, "ana", "wrong", now), refusal(0));
      ASSERT_EQ(login_error(a, "nobody", "wrong", now), refusal(0));
    }
    for (std::size_t i = 0; i < others; ++i)
      ASSERT_EQ(login_error(a, "other " + std::to_string(i), "x", now + 1), refusal(0));
    EXPECT_EQ(login_error(a, "ana", "wrong", now + 59999), refusal(3)) << others;
    EXPECT_EQ(login_error(a, "nobody", "wrong", now + 59999), refusal(3)) << others;
    EXPECT_EQ(login_error(a, "ana", "wrong", now + 60000), refusal(0)) << others;
    EXPECT_EQ(login_error(a, "nobody", "wrong", now + 60000), refusal(0)) << others;
  }
}

// A table of nothing but locked made-up names: a name it can't hold is refused as locked, with
// an account or without, its right password too (or guesses at it would go uncounted); a
// token signed in before still works, and once the locks' minute has passed so do sign-ins.
TEST(RelayAccounts, ATableFullOfLocksRefusesNamesItCantHoldAlike) {
  Accounts a = two_accounts();
  const std::uint64_t now = 1000;
  auto before = a.login("ana", "s3cret", now);
  ASSERT_TRUE(std::holds_alternative<SignedIn>(before));
  for (std::size_t i = 0; i < Accounts::kNamesKept; ++i)
    for (int k = 0; k < 5; ++k) ASSERT_EQ(login_error(a, "locked " + std::to_string(i), "x", now), refusal(0));
  EXPECT_EQ(a.failing_names(), Accounts::kNamesKept);
  tessary::testing::LogCapture log;
  EXPECT_EQ(login_error(a, "ana", "wrong", now + 1), refusal(3));
  EXPECT_EQ(login_error(a, "nobody", "wrong", now + 1), refusal(3));
  EXPECT_EQ(login_error(a, "ana", "s3cret", now + 1), refusal(3));
  // The operator is told why, once while it lasts.
  EXPECT_EQ(log.count("every name kept is locked"), 1u) << log.text();
  EXPECT_TRUE(std::holds_alternative<SignedIn>(a.token(std::get<SignedIn>(before).token)));
  EXPECT_EQ(a.failing_names(), Accounts::kNamesKept);
  EXPECT_EQ(login_error(a, "ana", "s3cret", now + 60000), std::nullopt);
  EXPECT_EQ(a.failing_names(), 0u);
}

// Each sign-in draws a fresh token; past the bound an account's oldest is refused, and another
// account's are left alone.
TEST(RelayAccounts, AnAccountKeepsItsNewestTokens) {
  std::uint64_t counter = 0;
  Accounts a(*Accounts::parse("ana\ts3cret\tAna Lima\t0\ncy\tpw\tCy\t0\n"), [&](std::span<std::uint8_t> b) {
    for (auto& x : b) x = 0;
    ++counter;
    std::memcpy(b.data(), &counter, std::min(b.size(), sizeof counter));
  });
  auto sign_in = [&](std::string_view user, std::string_view password) {
    auto r = a.login(user, password, 1000);
    EXPECT_TRUE(std::holds_alternative<SignedIn>(r));
    return std::holds_alternative<SignedIn>(r) ? std::get<SignedIn>(r).token : std::string();
  };
  auto token_error = [&](const std::string& token) -> std::optional<proto::LoginRefusal> {
    auto r = a.token(token);
    if (auto* no = std::get_if<proto::LoginRefusal>(&r)) return *no;
    return std::nullopt;
  };
  const std::string cy = sign_in("cy", "pw");
  std::vector<std::string> ana;
  for (std::size_t i = 0; i < Accounts::kTokensPerAccount + 1; ++i) ana.push_back(sign_in("ana", "s3cret"));
  EXPECT_EQ(token_error(ana[0]), refusal(2));
  for (std::size_t i = 1; i < ana.size(); ++i) EXPECT_EQ(token_error(ana[i]), std::nullopt) << i;
  EXPECT_EQ(token_error(cy), std::nullopt);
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
  for (const std::string& bad : {std::string("ana\tpw\tAna\n"), std::string("ana\tpw\tAna\tyes\n"),
                                 std::string("\tpw\tAna\t0\n"), std::string("ana pw Ana 0\n"),
                                 std::string(Accounts::kUserMax + 1, 'u') + "\tpw\tAna\t0\n"}) {
    auto r = Accounts::parse(bad);
    ASSERT_FALSE(r) << bad;
    // The message names the line and never its content.
    EXPECT_EQ(r.error().to_string().find("pw"), std::string::npos);
  }
  auto ok = Accounts::parse("a\t\tA\t0\r\n\n# c\nb\tp w\tB B\t1\n" + std::string(Accounts::kUserMax, 'u') + "\tpw\tU\t0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_TRUE(ok->at("b").blocked);
  EXPECT_EQ(ok->at("b").password, "p w");
}

}  // namespace
}  // namespace tessary::relay
