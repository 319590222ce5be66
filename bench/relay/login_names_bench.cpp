// Controllers that sign in to tessary-relay (run with technician accounts) under a new made-up
// user name each time, as long as a request holds, within each connection's request budget.
// Reports the relay's resident memory at rest, its peak during the flood and what it keeps
// after the flooders have gone, and whether a host and a controller still meet then. Before the
// flood a client from another address makes five wrong sign-ins for the account and for a
// made-up name, which locks both for a minute or two, and five more of each after it: the two answers
// must be alike, and within the minute all of them refused as locked. (Not in `account` mode:
// the lock would refuse the flood's own sign-ins for that minute, and no token would be drawn.)
//
//   bench_relay_login_names [clients] [seconds] [name bytes] [period ms] [addresses] [new|same|account]
//     (defaults: 250 40 60000 250 1 new; `same` signs in under one made-up name every time,
//     `account` under the real account with its password, each sign-in drawing a token;
//     `992 20 16 250 62`: about 79,000 made-up names from 62 addresses at their request budget)
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/relay/io.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/request_flood.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  using namespace tessary;
  const std::size_t clients = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 250;
  const int seconds = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 40;
  const std::size_t name_bytes = argc > 3 ? static_cast<std::size_t>(std::max(std::atoi(argv[3]), 1)) : 60000;
  const int period_ms = argc > 4 ? std::max(std::atoi(argv[4]), 1) : 250;
  const std::size_t addresses = argc > 5 ? static_cast<std::size_t>(std::max(std::atoi(argv[5]), 1)) : 1;
  const std::string mode = argc > 6 ? argv[6] : "new";
  const bool new_names = mode == "new", account = mode == "account";
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);

  // One real account; the flooders never name it.
  const auto accounts = std::filesystem::temp_directory_path() /
                        ("tessary-bench-accounts-" + std::to_string(::getpid()));
  std::ofstream(accounts) << "tech\tsecret\tTechnician\t0\n";
  const char* other = std::getenv("TESSARY_BENCH_RELAY");
  testing::RelayProcess relay({"--accounts", accounts.string()}, "127.0.0.1:0",
                              other && *other ? other : TESSARY_RELAY_BIN);
  std::filesystem::remove(accounts);
  testing::Io io(2);
  const std::size_t idle_kib = testing::resident_kib(relay.pid());

  // A connection of its own for each round: one left idle through the flood may be closed to
  // make room, and the lock is the name's, not the connection's.
  testing::Client probe = testing::connect_client(io, relay, link::Role::Controller, "probe");
  auto wrong_sign_in = [&](const char* user) {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    return io.run([&]() -> boost::asio::awaitable<std::string> {
      // Named: gcc 12 destroys a temporary made inside a co_await twice.
      proto::ClientMsg login{proto::ClientMsg::Login{user, "wrong"}};
      if (!co_await probe.send(std::move(login))) co_return "not sent";
      auto m = co_await probe.next();
      const auto* a = m ? std::get_if<proto::ServerMsg::Account>(&m->v) : nullptr;
      if (!a) co_return "no answer";
      co_return a->error ? proto::debug_string(*a->error) : "signed in";
    }());
  };
  for (int i = 0; i < 5 && !account; ++i) {
    wrong_sign_in("tech");
    wrong_sign_in("made-up");
  }
  const auto locked = Clock::now();

  std::atomic<std::size_t> logins{0};
  testing::FloodOptions options;
  options.clients = clients;
  options.addresses = addresses;
  options.read_answers = true;
  options.period = std::chrono::milliseconds(period_ms);
  options.request = [&](std::size_t, std::size_t) {
    const std::size_t k = logins++;
    if (account) return proto::encode_client_msg({proto::ClientMsg::Login{"tech", "secret"}});
    const std::string tag = new_names ? std::to_string(k) + "-" : "made-up-";
    std::string name(std::max(name_bytes, tag.size()), 'n');
    name.replace(0, tag.size(), tag);
    return proto::encode_client_msg({proto::ClientMsg::Login{std::move(name), "password"}});
  };
  std::size_t peak_kib = idle_kib;
  std::size_t connected = 0, refused = 0;
  {
    testing::RequestFlood flood(relay.port(), options);
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      peak_kib = std::max(peak_kib, testing::resident_kib(relay.pid()));
      std::this_thread::sleep_for(100ms);
    }
    connected = flood.connected();
    refused = flood.refused();
  }
  const auto left = Clock::now();
  probe = testing::connect_client(io, relay, link::Role::Controller, "probe");
  std::string account_answers, made_up_answers;
  for (int i = 0; i < 5 && !account; ++i) {
    account_answers += (i ? " " : "") + wrong_sign_in("tech");
    made_up_answers += (i ? " " : "") + wrong_sign_in("made-up");
  }
  const double since_lock = std::chrono::duration<double>(Clock::now() - locked).count();
  std::this_thread::sleep_for(2s);
  const std::size_t after2_kib = testing::resident_kib(relay.pid());
  const bool meet = testing::host_and_controller_meet_within(io, relay, 10s);
  std::this_thread::sleep_until(left + 10s);
  const std::size_t after10_kib = testing::resident_kib(relay.pid());

  if (account)
    std::printf("flood: %zu controllers from %zu address(es), a good Login of the account every %d ms, %d s\n",
                clients, addresses, period_ms, seconds);
  else
    std::printf("flood: %zu controllers from %zu address(es), a Login of a %s %zu-byte name every %d ms, %d s\n",
                clients, addresses, new_names ? "new" : "same", name_bytes, period_ms, seconds);
  std::printf("flooders: %zu connections made, %zu attempts refused, %zu logins sent\n", connected, refused,
              logins.load());
  std::printf("relay memory: idle %zu KiB, peak %zu KiB; after the flooders left: 2 s %zu KiB, 10 s %zu KiB\n",
              idle_kib, peak_kib, after2_kib, after10_kib);
  if (!account)
    std::printf("five more wrong sign-ins after the flood, %.1f s after the lock: the account %s; a made-up name %s\n",
                since_lock, account_answers.c_str(), made_up_answers.c_str());
  std::printf("a host and a controller meet after the flood: %s\n", meet ? "yes" : "no");
  return 0;
}
