// The engine's relay link against a real tessary-relay on loopback: states, the account
// required by the relay, signing in, connect requests refused until then, what the relay
// sends after its hello, and requests it never answers.
#include "link/controller/server_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

// A whole controller whose console only records what it is sent. The runtime is declared first and
// so destroyed last, after everything that runs on its executor. Tests act through call() and
// watch through seen() and accounts(), which return copies.
struct Console {
  rt::Runtime runtime;
  std::shared_ptr<testing::RecordingConsole> tx = std::make_shared<testing::RecordingConsole>();
  std::mutex mu;
  std::vector<ServerState> states;
  ConsoleContext ctx;

  Console(RelaySettings relay, ServerLinkOptions options = {}, EngineTimers timers = {}) {
    auto hooks = make_console_hooks(tx);
    auto core =
        std::make_shared<ControllerCore>(runtime.executor(), std::move(relay), ControllerIdentity{}, hooks, timers);
    ctx.controller = std::make_shared<ControllerHandle>(core);
    ctx.console = tx;
    ctx.connect_tasks = std::make_shared<rt::TaskSet>(runtime.executor());
    start_server_link(
        *ctx.controller,
        [this, hook = hooks.on_server_state_hook](const ServerState& s) {
          {
            // Recorded before it is forwarded to the console's hook, so seen() holds each state
            // the link told, and the recorded console messages may trail it by one.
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
  // Returns the first reply recorded under this id, so a test must use a new id for each request
  // on one Console.
  std::optional<std::variant<ReplyValue, Problem>> reply(std::uint32_t id) {
    for (const auto& m : tx->msgs())
      if (auto* r = std::get_if<ConsoleMsg::Reply>(&m.v); r && r->id == id) return r->result;
    return std::nullopt;
  }
  // Blocks the test until the reply is recorded. If none comes, the expectation fails and Failed
  // stands in, so the caller still has a value to compare.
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
  // Short waits let several attempts fit into the polling time, and a jitter that returns its
  // upper bound takes chance out of them.
  o.backoff = {.first = 10ms, .most = 40ms, .incompatible = 1h, .stayed_up = 20s};
  o.relay = {.overall = 300ms, .stagger = 100ms, .hello = 300ms};
  o.jitter = [](std::uint32_t most) { return most; };
  // A port nobody listens on.
  Console c({"127.0.0.1:9", "tech", "Debian 12", CertTrust::fixed_to({})}, o);
  // Each failed attempt tells two states, connecting and disconnected, so six states mean three
  // full attempts.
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

// Both forms a relay tells a required login in: feature bit 0, or a boolean in its hello.
TEST(ServerLink, SignInAgainstTheRelaysAccounts) {
  // Each form gets its own relay and console, and the accounts file is written afresh, so nothing
  // signed in during the first pass helps the second.
  for (bool boolean_form : {false, true}) {
  SCOPED_TRACE(boolean_form ? "boolean" : "feature bit");
  auto file = std::filesystem::temp_directory_path() / ("tessary-accounts-" + std::to_string(::getpid()));
  // The temporary stream is flushed and closed at the end of this statement, before the relay
  // starts with the file.
  std::ofstream(file) << "ana\ts3cret\tAna Lima\t0\n";
  std::vector<std::string> args{"--accounts", file.string(), "--require-login"};
  if (boolean_form) args.push_back("--hello-login-flag");
  RelayProcess relay(args);
  Console c(settings_for(relay));
  ASSERT_TRUE(eventually([&] { return !c.seen().empty() && c.seen().back() == ServerState::connected(); }));
  // Needs its own wait: the link tells the connected state first and the account's login
  // requirement after it.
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
  // Polled because handle_server_msg answers the login before it tells the new account state, so
  // the reply can be here first.
  ASSERT_TRUE(eventually([&] { return c.accounts().back().name == std::optional<std::string>("Ana Lima"); }));
  // Signed in: the relay now looks for the host, which doesn't exist.
  EXPECT_EQ(c.call(4, Call::Connect{.code = "123 456"}), (ReplyResult(Problem::of(ProblemKind::CodeNotFound))));
  // A typed code that can't be one never reaches the relay.
  EXPECT_EQ(c.call(5, Call::Connect{.code = "12a456"}), (ReplyResult(Problem::of(ProblemKind::InvalidCode))));
  std::filesystem::remove(file);
  }
}

// A relay frame whose body is `size` bytes: a message of a variant this version doesn't know.
std::filesystem::path frame_file(std::size_t size) {
  auto file = std::filesystem::temp_directory_path() /
              ("tessary-frame-" + std::to_string(::getpid()) + "-" + std::to_string(size));
  // The frame starts with the body's length in four bytes, lowest first: 65,536 becomes 00 00 01
  // 00 and 65,537 becomes 01 00 01 00.
  proto::Bytes f{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                 static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24),
                 0x82, 0x07, 0x59};  // [7, a byte string of two-byte length]
  // Three bytes of head and two of length come before the string, hence the 5. For 65,536 that
  // leaves 65,531, or FF FB, written highest byte first as CBOR requires, unlike the frame's own
  // length.
  const std::size_t n = size - 5;
  f.push_back(static_cast<std::uint8_t>(n >> 8));
  f.push_back(static_cast<std::uint8_t>(n));
  // The 4 is the length prefix, which `size` doesn't count.
  f.resize(4 + size, 0xAB);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return file;
}

TEST(ServerLink, WhatTheRelaySendsAfterItsHello) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::optional<std::string> lost;  // the detail of serverLost, or none: the link stays up
  };
  // One body exactly at kServerFrameMax and one a byte over it, so the pair pins down the limit.
  const auto fits = frame_file(65536), too_long = frame_file(65537);
  const std::vector<Case> cases{
      {"control stream ended", {"--end-after-hello"}, "the server closed the control stream"},
      {"a 65,536-byte body of an unknown variant", {"--inject-file", fits.string()}, std::nullopt},
      {"a 65,537-byte body", {"--inject-file", too_long.string()}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RelayProcess relay(k.args);
    Console c(settings_for(relay));
    if (!k.lost) {
      ASSERT_TRUE(eventually([&] { return !c.seen().empty() && c.seen().back() == ServerState::connected(); }));
      // Still up: the relay answers.
      EXPECT_EQ(c.call(1, Call::Connect{.code = "123 456"}), (ReplyResult(Problem::of(ProblemKind::CodeNotFound))));
      continue;
    }
    // Searches the whole history, not the last state: the link reconnects by itself, and a newer
    // state may already follow the loss.
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : c.seen())
        if (s.state == ServerState::State::Disconnected && s.reason) return true;
      return false;
    }));
    for (const auto& s : c.seen()) {
      if (s.state != ServerState::State::Disconnected) continue;
      EXPECT_EQ(s.reason->kind(), ProblemKind::ServerLost) << s.reason->to_string();
      if (!k.lost->empty()) { EXPECT_EQ(s.reason->detail(), *k.lost); }
      // Only the first loss is judged; later attempts are outside the case.
      break;
    }
  }
  std::filesystem::remove(fits);
  std::filesystem::remove(too_long);
}

TEST(ServerLink, UnansweredRequestsLeaveNothingBehind) {
  EngineTimers timers;
  // Shortened so that both unanswered requests time out quickly.
  timers.relay_answer = 300ms;
  timers.login_answer = 300ms;
  RelayProcess relay({"--withhold-connect", "--withhold-account"});
  Console c(settings_for(relay), {}, timers);
  ASSERT_TRUE(eventually([&] { return !c.seen().empty() && c.seen().back() == ServerState::connected(); }));
  // A missing link counts as not empty, so a dropped connection can't pass for a clean table.
  auto pending_empty = [&] {
    auto link = c.ctx.controller->core->current_link();
    if (!link) return false;
    std::lock_guard lk(link->pending->mu);
    return link->pending->table.empty();
  };
  EXPECT_EQ(c.call(1, Call::Connect{.code = "123 456"}), (ReplyResult(Problem::of(ProblemKind::ServerTimeout))));
  // Checked without polling: the entry has to be gone by the time the timeout reply is recorded.
  EXPECT_TRUE(pending_empty());
  EXPECT_EQ(c.call(2, Call::Login{"ana", "pw"}), (ReplyResult(Problem::of(ProblemKind::ServerTimeout))));

  // A connect task dropped while it waits: no reply, and its pending entry goes with it.
  run_console_request(c.ctx, Request{3, Call{Call::Connect{.code = "123 456"}}});
  // Waits for the entry to appear, so the abort hits a task that is really waiting for its answer
  // and not one that hasn't begun.
  ASSERT_TRUE(eventually([&] { return !pending_empty(); }));
  c.ctx.connect_tasks->abort_all();
  EXPECT_TRUE(eventually([&] { return pending_empty(); }));
  // Twice the answer time, 600 ms here, so a timeout reply from a task that survived the abort
  // would have shown up by now.
  std::this_thread::sleep_for(2 * timers.relay_answer);
  EXPECT_FALSE(c.reply(3).has_value());
}

}  // namespace
}  // namespace tessary::link
