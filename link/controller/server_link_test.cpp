// The engine's relay link against a real tessary-relay on loopback: states, the account
// required by the relay, signing in, and connect requests refused until then.
#include "link/controller/server_link.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/console/calls.h"
#include "link/console/recording_tx.h"
#include "tests/relay/relay_process.h"

namespace tessary::link {
namespace {

using proto::Problem;
using proto::ProblemKind;
using proto::ServerState;
using rt::testing::eventually;
using tessary::testing::RelayProcess;
using namespace std::chrono_literals;
using ReplyResult = std::variant<ReplyValue, Problem>;

struct Console {
  rt::Runtime runtime;
  std::shared_ptr<testing::RecordingConsole> tx = std::make_shared<testing::RecordingConsole>();
  std::mutex mu;
  std::vector<ServerState> states;
  ConsoleContext ctx;

  Console(RelaySettings relay, ServerLinkOptions options = {}) {
    auto hooks = make_console_hooks(tx);
    auto core = std::make_shared<ControllerCore>(runtime.executor(), std::move(relay), ControllerIdentity{}, hooks);
    ctx.controller = std::make_shared<ControllerHandle>(core);
    ctx.console = tx;
    ctx.connect_tasks = std::make_shared<rt::TaskSet>(runtime.executor());
    start_server_link(
        *ctx.controller,
        [this, hook = hooks.on_server_state_hook](const ServerState& s) {
          {
            std::lock_guard lk(mu);
            states.push_back(s);
          }
          hook(s);
        },
        std::move(options));
  }
  ~Console() {
    ctx.connect_tasks->abort_all();
    ctx.controller.reset();
  }
  std::vector<ServerState> seen() {
    std::lock_guard lk(mu);
    return states;
  }
  std::optional<std::variant<ReplyValue, Problem>> reply(std::uint32_t id) {
    for (const auto& m : tx->msgs())
      if (auto* r = std::get_if<ConsoleMsg::Reply>(&m.v); r && r->id == id) return r->result;
    return std::nullopt;
  }
  std::variant<ReplyValue, Problem> call(std::uint32_t id, Call c) {
    run_console_request(ctx, Request{id, std::move(c)});
    EXPECT_TRUE(eventually([&] { return reply(id).has_value(); }));
    return reply(id).value_or(Problem::of(ProblemKind::Failed));
  }
  std::vector<AccountState> accounts() {
    std::vector<AccountState> out;
    for (const auto& m : tx->msgs())
      if (auto* a = std::get_if<ConsoleMsg::Account>(&m.v)) out.push_back(a->account);
    return out;
  }
};

RelaySettings settings_for(const RelayProcess& relay) {
  return {relay.address(), "tech", "Debian 12", CertTrust::fixed_to(relay.fingerprint())};
}

TEST(ServerLink, UnreachableRelayBacksOff) {
  ServerLinkOptions o;
  o.backoff = {.first = 10ms, .most = 40ms, .incompatible = 1h, .stayed_up = 20s};
  o.relay = {.overall = 300ms, .stagger = 100ms, .hello = 300ms};
  o.jitter = [](std::uint32_t most) { return most; };
  // A port nobody listens on.
  Console c({"127.0.0.1:9", "tech", "Debian 12", CertTrust::fixed_to({})}, o);
  ASSERT_TRUE(eventually([&] { return c.seen().size() >= 6; }));
  auto s = c.seen();
  EXPECT_EQ(s[0], ServerState::connecting());
  EXPECT_EQ(s[1].state, ServerState::State::Disconnected);
  EXPECT_EQ(s[1].reason->kind(), ProblemKind::ServerUnreachable);
  EXPECT_EQ(s[2], ServerState::connecting());
  // The console hears each state once while it doesn't change.
  std::size_t server_msgs = 0;
  for (const auto& m : c.tx->msgs()) server_msgs += std::holds_alternative<ConsoleMsg::Server>(m.v);
  EXPECT_GE(server_msgs, 4u);

  // Without a link: login says so, and so does connect.
  EXPECT_EQ(c.call(1, Call::Login{"ana", "pw"}), (ReplyResult(Problem::of(ProblemKind::NotConnected))));
  EXPECT_EQ(c.call(2, Call::Connect{.code = "123456"}), (ReplyResult(Problem::of(ProblemKind::NotConnected))));
}

TEST(ServerLink, SignInAgainstTheRelaysAccounts) {
  auto file = std::filesystem::temp_directory_path() / ("tessary-accounts-" + std::to_string(::getpid()));
  std::ofstream(file) << "ana\ts3cret\tAna Lima\t0\n";
  RelayProcess relay({"--accounts", file.string(), "--require-login"});
  Console c(settings_for(relay));
  ASSERT_TRUE(eventually([&] { return !c.seen().empty() && c.seen().back() == ServerState::connected(); }));
  ASSERT_TRUE(eventually([&] { return !c.accounts().empty(); }));
  EXPECT_EQ(c.accounts().back(), (AccountState{true, std::nullopt, std::nullopt}));

  // Connect is refused until the technician signs in.
  EXPECT_EQ(c.call(1, Call::Connect{.code = "123 456"}), (ReplyResult(Problem::of(ProblemKind::LoginRequired))));
  EXPECT_EQ(c.call(2, Call::Login{"ana", "nope"}), (ReplyResult(Problem::of(ProblemKind::BadCredentials))));
  auto ok = c.call(3, Call::Login{"ana", "s3cret"});
  auto* v = std::get_if<ReplyValue>(&ok);
  ASSERT_TRUE(v);
  auto* login = std::get_if<LoginOk>(v);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->name, std::optional<std::string>("Ana Lima"));
  EXPECT_EQ(login->token.size(), 64u);
  ASSERT_TRUE(eventually([&] { return c.accounts().back().name == std::optional<std::string>("Ana Lima"); }));
  // Signed in: the relay now looks for the host, which doesn't exist.
  EXPECT_EQ(c.call(4, Call::Connect{.code = "123 456"}), (ReplyResult(Problem::of(ProblemKind::CodeNotFound))));
  // A typed code that can't be one never reaches the relay.
  EXPECT_EQ(c.call(5, Call::Connect{.code = "12a456"}), (ReplyResult(Problem::of(ProblemKind::InvalidCode))));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tessary::link
