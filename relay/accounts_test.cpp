// Technician accounts through the relay's message handling: sign-in, tokens, the failure
// limit beside floods of made-up user names and beside the account's own addresses, the flood
// warning and the refusals told to the operator, and Connect refused until the controller signed
// in.
#include "relay/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/testing/log_capture.h"
#include "relay/dispatch.h"

namespace tessary::relay {
namespace {

using proto::ClientMsg;
using proto::ServerMsg;

constexpr ConnId kHostConn = 1, kTechConn = 2;

// A technician's computer, a new one of the same technician, and a stranger elsewhere.
const proto::IpAddr kOwn = proto::IpAddr::v4(127, 0, 0, 201);
const proto::IpAddr kNewComputer = proto::IpAddr::v4(127, 0, 0, 202);
const proto::IpAddr kStranger = proto::IpAddr::v4(127, 0, 0, 50);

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
  // A controller connection from `ip`, as its hello was seen.
  void connect(ConnId conn, const proto::IpAddr& ip) { d.hello(conn, {1, "tech", "Linux", {ip, 5000}}); }
  std::vector<ServerMsg> send(ConnId from, ClientMsg m) {
    auto frame = proto::encode_client_msg(m);
    std::vector<ServerMsg> out;
    for (auto& a : d.frame(from, proto::ByteView(frame).subspan(4), now))
      if (auto* s = std::get_if<Send>(&a); s && s->to == from)
        out.push_back(*proto::decode_server_msg(proto::ByteView(s->frame).subspan(4)));
    return out;
  }
  ServerMsg::Account account(ClientMsg m, ConnId from = kTechConn) {
    auto got = send(from, std::move(m));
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

// Five wrong passwords lock the name until they have left both minute windows (at 1,000 ms: the
// first window ends at 60,000, the second at 120,000); a good sign-in clears nothing.
TEST(RelayAccounts, FiveFailuresInAMinute) {
  Relay r(false);
  EXPECT_FALSE(r.account(ClientMsg::Login{"ana", "s3cret"}).error);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.account(ClientMsg::Login{"ana", "no"}).error, refusal(0));
  for (const std::uint64_t at : {1000, 60999, 119999}) {
    r.now = at;
    EXPECT_EQ(r.account(ClientMsg::Login{"ana", "s3cret"}).error, refusal(3)) << at;
  }
  r.now = 120000;
  EXPECT_FALSE(r.account(ClientMsg::Login{"ana", "s3cret"}).error);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.account(ClientMsg::Login{"ana", "no"}).error, refusal(0));
  EXPECT_FALSE(r.account(ClientMsg::Login{"ana", "s3cret"}).error);
  EXPECT_EQ(r.account(ClientMsg::Login{"ana", "no"}).error, refusal(0));
  EXPECT_EQ(r.account(ClientMsg::Login{"ana", "s3cret"}).error, refusal(3));
}

// What this mends: anybody who knew an account's name kept its technician from signing in, the
// right password too, for as long as he liked, by sending five wrong passwords every so often.
// Now failures from where the account signed in are counted apart: the stranger's lock refuses
// the technician's new computer, never the one it signed in from, and the stranger is still
// answered five a window at most. Through the dispatcher, which hands a sign-in its connection's
// address. Once the stranger's failures have left both windows, the new computer signs in and is
// the account's from then on.
TEST(RelayAccounts, AStrangerElsewhereDoesntLockTheTechnicianOutWhereItSignedIn) {
  Relay r(false);
  constexpr ConnId kOwnConn = 10, kNewConn = 11, kStrangerConn = 12;
  r.connect(kOwnConn, kOwn);
  r.connect(kNewConn, kNewComputer);
  r.connect(kStrangerConn, kStranger);
  const ClientMsg right{ClientMsg::Login{"ana", "s3cret"}}, wrong{ClientMsg::Login{"ana", "guess"}};
  EXPECT_FALSE(r.account(right, kOwnConn).error);
  std::vector<std::uint64_t> stranger_answered;
  // The stranger: five wrong passwords every 10 s; the technician tries every 5 s from both.
  for (r.now = 2000; r.now < 4 * kFailureWindowMs; r.now += 5000) {
    if (r.now % 10000 == 2000)
      for (int i = 0; i < 5; ++i)
        if (r.account(wrong, kStrangerConn).error == refusal(0)) stranger_answered.push_back(r.now);
    EXPECT_FALSE(r.account(right, kOwnConn).error) << r.now;
    EXPECT_EQ(r.account(right, kNewConn).error, refusal(3)) << r.now;
  }
  // Five in the first window, none in the second (they are still in it), five in the third.
  EXPECT_EQ(stranger_answered, std::vector<std::uint64_t>({2000, 2000, 2000, 2000, 2000, 122000, 122000, 122000,
                                                           122000, 122000}));
  r.now = 6 * kFailureWindowMs;
  EXPECT_FALSE(r.account(right, kNewConn).error);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.account(wrong, kStrangerConn).error, refusal(0));
  EXPECT_EQ(r.account(wrong, kStrangerConn).error, refusal(3));
  EXPECT_FALSE(r.account(right, kNewConn).error);
  EXPECT_FALSE(r.account(right, kOwnConn).error);
}

Accounts two_accounts() {
  return Accounts(*Accounts::parse("ana\ts3cret\tAna Lima\t0\nbob\tpw\tBob\t1\n"), counting_random);
}

std::optional<proto::LoginRefusal> login_error(Accounts& a, std::string_view user, std::string_view password,
                                               std::uint64_t now, const proto::IpAddr& from = kStranger) {
  auto r = a.login(user, password, from, now);
  if (auto* no = std::get_if<proto::LoginRefusal>(&r)) return *no;
  return std::nullopt;
}

// Whoever shares the technician's address (an office behind one NAT) guesses there under a bound
// of its own, five in the windows, as everybody else together does elsewhere. Its lock refuses
// the right password there only, and nothing guessed there counts anywhere else.
TEST(RelayAccounts, GuessesFromAnOwnAddressAreBoundedThere) {
  Accounts a = two_accounts();
  EXPECT_EQ(login_error(a, "ana", "s3cret", 1000, kOwn), std::nullopt);
  std::vector<std::uint64_t> answered;
  for (std::uint64_t now = 2000; now < 3 * kFailureWindowMs; now += 1000)
    if (login_error(a, "ana", "guess", now, kOwn) == refusal(0)) answered.push_back(now);
  EXPECT_EQ(answered,
            std::vector<std::uint64_t>({2000, 3000, 4000, 5000, 6000, 120000, 121000, 122000, 123000, 124000}));
  EXPECT_EQ(login_error(a, "ana", "s3cret", 179999, kOwn), refusal(3));
  EXPECT_EQ(login_error(a, "ana", "s3cret", 179999, kNewComputer), std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_error(a, "ana", "guess", 179999), refusal(0)) << i;
  EXPECT_EQ(login_error(a, "ana", "guess", 179999), refusal(3));
}

// Everybody outside the account's addresses is bounded together, however many addresses they
// come from (IPv4 addresses and IPv6 sites, a guess each in turn every 50 ms): five answered in
// a window, none in the next while those are still in it, and the technician signs in at its own
// computer throughout.
TEST(RelayAccounts, EverybodyElseIsBoundedTogether) {
  Accounts a = two_accounts();
  EXPECT_EQ(login_error(a, "ana", "s3cret", 0, kOwn), std::nullopt);
  std::array<std::size_t, 3> answered{};
  std::size_t turn = 0;
  for (std::uint64_t now = 1; now < 3 * kFailureWindowMs; now += 50, ++turn) {
    const auto n = static_cast<std::uint8_t>(turn % 250);
    const proto::IpAddr from = turn % 2 ? proto::IpAddr::v4(127, 1, static_cast<std::uint8_t>(turn / 250 % 250), n)
                                        : proto::IpAddr::v6_of({0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(turn >> 8),
                                                                static_cast<std::uint8_t>(turn), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    if (login_error(a, "ana", "guess", now, from) == refusal(0)) ++answered[now / kFailureWindowMs];
    if (turn % 100 == 0) {
      ASSERT_EQ(login_error(a, "ana", "s3cret", now, kOwn), std::nullopt) << now;
    }
  }
  EXPECT_EQ(answered, (std::array<std::size_t, 3>{5, 0, 5}));
}

// Which addresses are the account's: its IPv4 address however it is written, and its IPv6 site
// (a /48), where a computer changes its address at will; nothing beside them. Each case: the
// technician signed in from 127.0.0.201 and from 2001:db8:aa:1::5, then a stranger locked the name
// elsewhere; then the right password from the case's address.
TEST(RelayAccounts, TheAccountsAddressesAreItsIpv4AddressesAndIpv6Sites) {
  struct Case {
    const char* address;
    bool signed_in;
  };
  const Case cases[] = {
      {"127.0.0.201", true},        {"::ffff:127.0.0.201", true}, {"127.0.0.202", false},
      {"2001:db8:aa:1::5", true},   {"2001:db8:aa:ff::9", true},  {"2001:db8:ab:1::5", false},
      {"::ffff:127.0.1.201", false},
  };
  for (const auto& c : cases) {
    Accounts a = two_accounts();
    EXPECT_EQ(login_error(a, "ana", "s3cret", 1000, kOwn), std::nullopt);
    EXPECT_EQ(login_error(a, "ana", "s3cret", 1000, *proto::IpAddr::parse("2001:db8:aa:1::5")), std::nullopt);
    for (int i = 0; i < 5; ++i) login_error(a, "ana", "guess", 2000);
    EXPECT_EQ(login_error(a, "ana", "s3cret", 3000, *proto::IpAddr::parse(c.address)),
              c.signed_in ? std::nullopt : refusal(3))
        << c.address;
  }
}

// An account keeps the eight addresses it signed in from last: a ninth pushes out the one used
// longest ago, and signing in again from one makes it the newest.
TEST(RelayAccounts, AnAccountKeepsItsNewestAddresses) {
  Accounts a = two_accounts();
  auto computer = [](int i) { return proto::IpAddr::v4(127, 0, 3, static_cast<std::uint8_t>(i)); };
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(login_error(a, "ana", "s3cret", 1000, computer(i)), std::nullopt);
  EXPECT_EQ(login_error(a, "ana", "s3cret", 1000, computer(1)), std::nullopt);  // the newest again
  EXPECT_EQ(login_error(a, "ana", "s3cret", 1000, computer(9)), std::nullopt);  // pushes out 2
  for (int i = 0; i < 5; ++i) login_error(a, "ana", "guess", 2000);
  for (int i = 1; i <= 9; ++i)
    EXPECT_EQ(login_error(a, "ana", "s3cret", 3000, computer(i)), i == 2 ? refusal(3) : std::nullopt) << i;
}

// The operator is told when an account's sign-ins are refused: at the first refusal, then once
// a minute at most, with the refusals since the last line and from how many addresses (past 64,
// "64+"), wherever they come from, the account's own addresses too. A made-up name's refusals
// are the flood warning's, and no password is ever in a line.
TEST(RelayAccounts, AnAccountsRefusalsAreToldOnceAMinuteAtMost) {
  Accounts a = two_accounts();
  testing::LogCapture log;
  const std::string_view told = "sign-ins of an account are being refused";
  EXPECT_EQ(login_error(a, "ana", "s3cret", 500, kOwn), std::nullopt);
  for (int i = 0; i < 5; ++i) login_error(a, "ana", "guess-a", 1000);
  for (int i = 0; i < 5; ++i) login_error(a, "ana", "guess-b", 1000, kOwn);
  for (int i = 0; i < 6; ++i) login_error(a, "nobody", "guess-c", 1000);
  EXPECT_EQ(log.count(told), 0u) << log.text();
  EXPECT_EQ(login_error(a, "ana", "guess-a", 2000), refusal(3));
  EXPECT_EQ(log.count(told), 1u) << log.text();
  EXPECT_TRUE(log.has("account=ana refused=1 addresses=1")) << log.text();
  // Within the minute: refusals from the stranger, the new computer, the own computer; nothing told.
  for (std::uint64_t now = 3000; now < 62000; now += 1000) {
    login_error(a, "ana", "guess-a", now);
    login_error(a, "ana", "s3cret", now, kNewComputer);
    login_error(a, "ana", "s3cret", now, kOwn);
    login_error(a, "nobody", "guess-c", now);
  }
  EXPECT_EQ(log.count(told), 1u) << log.text();
  EXPECT_EQ(login_error(a, "ana", "s3cret", 62000, kNewComputer), refusal(3));
  EXPECT_EQ(log.count(told), 2u) << log.text();
  EXPECT_TRUE(log.has("account=ana refused=178 addresses=3")) << log.text();
  // The stranger locks the name again in the next window, then refusals from 100 addresses.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_error(a, "ana", "guess-a", 120500), refusal(0));
  for (std::uint8_t i = 0; i < 100; ++i) login_error(a, "ana", "guess-a", 121000, proto::IpAddr::v4(127, 2, 0, i));
  EXPECT_EQ(login_error(a, "ana", "s3cret", 122000, kNewComputer), refusal(3));
  EXPECT_EQ(log.count(told), 3u) << log.text();
  EXPECT_TRUE(log.has("account=ana refused=101 addresses=64+")) << log.text();
  EXPECT_FALSE(log.has("nobody")) << log.text();
  for (const char* secret : {"s3cret", "guess"}) EXPECT_FALSE(log.has(secret)) << log.text();
}

// A name with an account and one without meet the same answers from anywhere outside the
// account's own addresses, wrong password after wrong password and once their failures have
// left both windows, beside other names' failures and a flood of made-up names, and whatever the
// account's technician did at its own computer (a right password, then mistakes, there): the
// answers tell nothing.
TEST(RelayAccounts, NamesWithoutAccountsAreAnsweredAlike) {
  const proto::IpAddr outside[] = {kStranger, kNewComputer, *proto::IpAddr::parse("2001:db8:5::1"),
                                   *proto::IpAddr::parse("::ffff:127.0.0.9")};
  auto trace = [&](std::string_view user) {
    Accounts a = two_accounts();
    EXPECT_EQ(login_error(a, "ana", "s3cret", 500, kOwn), std::nullopt);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login_error(a, "ana", "typo", 600, kOwn), refusal(0));
    std::vector<std::optional<proto::LoginRefusal>> got;
    std::uint64_t now = 1000;
    std::size_t turn = 0;
    auto from = [&] { return outside[turn++ % std::size(outside)]; };
    for (int i = 0; i < 4; ++i) got.push_back(login_error(a, "someone else " + std::to_string(i), "x", now, from()));
    for (int i = 0; i < 7; ++i) got.push_back(login_error(a, user, "wrong", now += 1000, from()));
    got.push_back(login_error(a, "fresh", "x", now, from()));
    for (int i = 0; i < 20000; ++i) login_error(a, "made up " + std::to_string(i), "x", now, from());
    got.push_back(login_error(a, user, "wrong", 119999, from()));
    got.push_back(login_error(a, user, "wrong", 120000, from()));
    return got;
  };
  const auto known = trace("ana"), unknown = trace("nobody");
  EXPECT_EQ(known, unknown);
  ASSERT_EQ(known.size(), 14u);
  EXPECT_EQ(known[8], refusal(0));   // the fifth failure
  EXPECT_EQ(known[9], refusal(3));   // then refused
  EXPECT_EQ(known[11], refusal(0));  // a fresh name is not
  EXPECT_EQ(known[12], refusal(3));  // nor is the lock lifted by the flood
  EXPECT_EQ(known[13], refusal(0));  // until the failures have left both windows
}

// A flood of made-up names as large as 100 addresses can send in a minute at their request budget
// (about 486,000 wrong sign-ins), each name locked, some as long as a request holds, some longer
// than a name may be: an account nobody guessed at still signs in with its right password, and
// one that was guessed at stays locked. The relay warns once, naming the count and the accounts.
TEST(RelayAccounts, AFloodOfMadeUpNamesRefusesNoRightPassword) {
  Accounts a = two_accounts();
  testing::LogCapture log;
  const std::uint64_t now = 1000;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_error(a, "nobody", "x", now), refusal(0));
  std::string long_name(60000, 'x');
  for (int i = 0; i < 1000; ++i) {
    long_name.replace(0, 8, fmt::format("{:08}", i));
    ASSERT_EQ(login_error(a, long_name, "pw", now), refusal(0));
  }
  std::size_t refused = 0;
  for (std::size_t i = 0; i < 97000; ++i) {
    std::string name = std::to_string(i);
    if (i % 3 == 1) name.resize(Accounts::kUserMax, '.');
    if (i % 3 == 2) name.resize(Accounts::kUserMax + 1, '.');
    for (int k = 0; k < 5; ++k) refused += login_error(a, name, "pw", now + i / 2) != refusal(0);
    if (i % 1000 == 0) {
      ASSERT_EQ(login_error(a, "ana", "s3cret", now + i / 2), std::nullopt) << i;
    }
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(login_error(a, "ana", "s3cret", now + 59999), std::nullopt);
  EXPECT_EQ(login_error(a, "nobody", "x", now + 59999), refusal(3));
  EXPECT_EQ(log.count("wrong sign-ins far above what the accounts could make"), 1u) << log.text();
  EXPECT_TRUE(log.has("this_minute=1000 accounts=2 threshold=1000")) << log.text();
}

// The flood warning: once a minute at most, and never below its floor, whatever the rate or
// the clock does. Two accounts make at most ten wrong sign-ins a minute: the floor (1,000) rules.
TEST(RelayAccounts, TheFloodWarningIsToldOnceAMinuteAtMost) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::size_t>> bursts;  // (time, wrong sign-ins)
    std::size_t told;
  };
  const Case cases[] = {
      {"below the floor every minute", {{1000, 999}, {61000, 999}, {121000, 999}}, 0},
      {"at the floor every minute", {{1000, 1000}, {61000, 1000}, {121000, 1000}}, 3},
      {"a minute's end and the next one's start", {{59900, 1000}, {60000, 1000}, {119899, 1000}}, 1},
      {"then a minute after", {{59900, 1000}, {60000, 1000}, {119900, 1000}}, 2},
      {"far above the floor", {{1000, 50000}, {2000, 50000}, {30000, 50000}}, 1},
      {"a clock that goes back", {{90000, 1000}, {70000, 1000}, {149999, 1000}, {150000, 1}}, 2},
  };
  for (const auto& c : cases) {
    Accounts a = two_accounts();
    testing::LogCapture log;
    std::size_t name = 0;
    for (auto [at, n] : c.bursts)
      for (std::size_t i = 0; i < n; ++i) login_error(a, "made up " + std::to_string(name++), "x", at);
    EXPECT_EQ(log.count("wrong sign-ins far above"), c.told) << c.what << "\n" << log.text();
  }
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
    auto r = a.login(user, password, kOwn, 1000);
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
