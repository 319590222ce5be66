// Guessing at an account's password on tessary-relay (run with technician accounts) behind a
// flood of made-up user names, on loopback. Every client is a real controller connection from
// its own 127.x address, within the relay's request budgets; each made-up name's five wrong
// sign-ins go in one write. Two modes:
//
//   guess: locks many made-up names (as an attacker fills the relay's count of failures), then
//     plays rounds of four wrong passwords for `tech` and a batch of new made-up names from fresh
//     addresses, for `tech`'s minute. Counts the wrong guesses answered BadCredentials within the
//     minute (at most five may be), tries `tech`'s right password before the first guess, after
//     the first four and after the last (refused only once five were answered), and `other`'s,
//     an account nobody guesses at, every round (never refused).
//   flood: made-up names from many addresses at their whole request budget (1,024 at once, then
//     64 a second each), and beside them an honest sign-in with the right password of a fresh
//     account every second, from 127.0.0.1: none may be refused.
//   stranger: `tech` signs in once from 127.0.0.201; a stranger at 127.0.0.50 who knows the name
//     sends five wrong passwords for it every few seconds, or (with 0) every two minutes just
//     after a failure window's start (the relay's windows are minutes of the steady clock, which
//     this process reads too). `tech`'s right password is tried every 5 s from 127.0.0.201 (its
//     own computer) and from 127.0.0.202 (a new one). Counts what each was answered, and the
//     stranger's guesses answered BadCredentials in each minute.
//
//   bench_relay_sign_in_guesses guess [locked names] [addresses] [new names a round]
//     (defaults: 58000 250 4000)
//   bench_relay_sign_in_guesses flood [seconds] [addresses]   (defaults: 150 100)
//   bench_relay_sign_in_guesses stranger [seconds] [seconds between the stranger's fives, 0: two
//     minutes from a window's start]   (defaults: 120 10)
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/measured_relay.h"
#include "tests/relay/io.h"
#include "tests/relay/raw_pair.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace tessary;
namespace asio = boost::asio;

constexpr int kSignedIn = 100, kLost = -1;  // besides the refusals' own values
constexpr std::size_t kPerConnection = 250;  // requests: within a connection's burst of 256

struct Tally {
  std::atomic<std::size_t> bad{0}, limited{0}, signed_in{0}, other{0}, lost{0};
  void add(int answer) {
    if (answer == proto::LoginRefusal::BadCredentials) ++bad;
    else if (answer == proto::LoginRefusal::RateLimited) ++limited;
    else if (answer == kSignedIn) ++signed_in;
    else if (answer == kLost) ++lost;
    else ++other;
  }
};

proto::Bytes login(const std::string& user, const std::string& password) {
  return proto::encode_client_msg({proto::ClientMsg::Login{user, password}});
}

// One connection from `from`: `frames` (`n` sign-ins) sent with the hello in one write, then
// their answers in order.
asio::awaitable<std::vector<int>> sign_ins(std::shared_ptr<link::quic::Endpoint> from, std::uint16_t port,
                                           proto::Bytes frames, std::size_t n) {
  std::vector<int> out;
  auto c = co_await rt::with_timeout(15s, testing::raw_client_on(from, port, link::Role::Controller, "bench",
                                                                  link::relay_transport_config(), std::move(frames)));
  if (!c || !*c) {
    out.assign(n, kLost);
    co_return out;
  }
  auto& rc = **c;
  // The server's hello first, then one answer a sign-in. An address past its budget has its
  // requests wait their turn: a connection's 250 take about four seconds then.
  if (co_await testing::server_hello(*rc.control.recv))
    for (std::size_t i = 0; i < n; ++i) {
      auto m = co_await testing::next_message(*rc.control.recv);
      if (!m) break;
      const auto* a = std::get_if<proto::ServerMsg::Account>(&m->v);
      out.push_back(!a ? kLost : a->error ? static_cast<int>(a->error->value) : kSignedIn);
    }
  out.resize(n, kLost);
  rc.conn->close(0, "");
  co_return out;
}

// Made-up names, five wrong sign-ins each in one write, from `address` on connections one after
// another: `names` of them, or until `stop` when it is given. `next` hands out the names. The
// caller waits for the end, and `next`, `t` and `stop` outlive it.
asio::awaitable<void> flood_from(std::string address, std::uint16_t port, std::size_t names,
                                 std::atomic<std::size_t>* next, std::string prefix, Tally* t,
                                 const std::atomic<bool>* stop) {
  auto endpoint = testing::loopback_endpoint(co_await asio::this_coro::executor, address.c_str());
  if (!endpoint) co_return;
  for (std::size_t sent = 0; (stop ? !*stop : sent < names);) {
    const std::size_t here = std::min(kPerConnection / 5, stop ? kPerConnection / 5 : names - sent);
    proto::Bytes frames;
    for (std::size_t i = 0; i < here; ++i) {
      const auto one = login(prefix + std::to_string((*next)++), "wrong");
      for (int k = 0; k < 5; ++k) frames.insert(frames.end(), one.begin(), one.end());
    }
    for (int a : co_await sign_ins(endpoint, port, std::move(frames), here * 5)) t->add(a);
    sent += here;
  }
  endpoint->close();
}

std::string ip(int a, int b, int c) { return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c); }

std::filesystem::path write_accounts(std::size_t fresh) {
  std::string lines = "tech\tsecret\tTechnician\t0\nother\tsecret\tOther\t0\n";
  for (std::size_t i = 0; i < fresh; ++i) lines += "fresh-" + std::to_string(i) + "\tsecret\tFresh\t0\n";
  return bench::accounts_file(lines);
}

int guess(testing::RelayProcess& relay, testing::Io& io, std::size_t locked, std::size_t addresses,
          std::size_t per_round) {
  const auto port = relay.port();
  const std::size_t idle_kib = testing::resident_kib(relay.pid());
  // The fill: `locked` made-up names from `addresses` addresses (127.0.1.x and on).
  Tally fill;
  std::atomic<std::size_t> next{0};
  const auto t0 = Clock::now();
  {
    std::vector<std::future<void>> done;
    for (std::size_t a = 0; a < addresses; ++a) {
      const std::size_t names = locked / addresses + (a < locked % addresses ? 1 : 0);
      done.push_back(asio::co_spawn(asio::make_strand(io.ex()),
                                    flood_from(ip(0, 1 + static_cast<int>(a / 250), 1 + static_cast<int>(a % 250)),
                                               port, names, &next, "locked-", &fill, nullptr),
                                    asio::use_future));
    }
    for (auto& d : done) d.get();
  }
  const double fill_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::size_t filled_kib = testing::resident_kib(relay.pid());

  auto probe = testing::loopback_endpoint(io.ex(), "127.0.0.1");
  auto ask = [&](proto::Bytes frames, std::size_t n) {
    return io.run(sign_ins(probe, port, std::move(frames), n), 60s);
  };
  const int tech_before = ask(login("tech", "secret"), 1)[0];

  // The rounds, for `tech`'s minute from its first guess, with a little room for the last.
  Tally tech, other, fresh;
  std::size_t rounds = 0;
  int tech_at_four = kLost;
  std::atomic<std::size_t> new_names{0};
  const auto minute_start = Clock::now();
  while (Clock::now() - minute_start < 57s) {
    proto::Bytes frames;
    for (int g = 0; g < 4; ++g) {
      const auto one = login("tech", "guess " + std::to_string(rounds * 4 + static_cast<std::size_t>(g)));
      frames.insert(frames.end(), one.begin(), one.end());
    }
    // In the first round `tech`'s right password too, after its first four guesses: not locked yet.
    if (rounds == 0) {
      const auto right = login("tech", "secret");
      frames.insert(frames.end(), right.begin(), right.end());
    }
    const auto right = login("other", "secret");
    frames.insert(frames.end(), right.begin(), right.end());
    const auto answers = ask(std::move(frames), rounds == 0 ? 6 : 5);
    for (int g = 0; g < 4; ++g) tech.add(answers[static_cast<std::size_t>(g)]);
    if (rounds == 0) tech_at_four = answers[4];
    other.add(answers.back());
    // New made-up names, one wrong sign-in each, from four fresh addresses (127.1.x.y and on) at
    // their burst: a connection's 250 each.
    std::vector<std::future<std::vector<int>>> done;
    std::vector<std::shared_ptr<link::quic::Endpoint>> from;
    for (std::size_t sent = 0; sent < per_round; sent += kPerConnection) {
      const std::size_t a = rounds * ((per_round + 999) / 1000) + sent / 1000;
      if (sent % 1000 == 0)
        from.push_back(testing::loopback_endpoint(
            io.ex(), ip(1 + static_cast<int>(a / 62500), static_cast<int>(a / 250 % 250), 1 + static_cast<int>(a % 250))
                         .c_str()));
      proto::Bytes names;
      const std::size_t here = std::min(kPerConnection, per_round - sent);
      for (std::size_t i = 0; i < here; ++i) {
        const auto one = login("new-" + std::to_string(new_names++), "wrong");
        names.insert(names.end(), one.begin(), one.end());
      }
      done.push_back(
          asio::co_spawn(asio::make_strand(io.ex()), sign_ins(from.back(), port, std::move(names), here), asio::use_future));
    }
    for (auto& d : done)
      for (int a : d.get()) fresh.add(a);
    for (auto& e : from) e->close();
    ++rounds;
  }
  const double minute_s = std::chrono::duration<double>(Clock::now() - minute_start).count();
  const int tech_after = ask(login("tech", "secret"), 1)[0];
  // The kernel's high-water mark may lag behind what was read since.
  const std::size_t peak_kib = std::max({testing::status_kib(relay.pid(), "VmHWM"), filled_kib,
                                         testing::resident_kib(relay.pid())});
  probe->close();

  auto name = [](int a) {
    return a == kSignedIn ? std::string("signed in") : a == kLost ? std::string("no answer") : proto::debug_string(proto::LoginRefusal(static_cast<std::uint32_t>(a)));
  };
  std::printf("fill: %zu made-up names locked from %zu addresses in %.1f s: %zu BadCredentials, %zu RateLimited, %zu lost\n",
              locked, addresses, fill_s, fill.bad.load(), fill.limited.load(), fill.lost.load());
  std::printf("rounds: %zu in %.1f s of tech's minute, each 4 wrong passwords for tech, other's right password and "
              "%zu new made-up names (%zu sent: %zu BadCredentials, %zu RateLimited, %zu lost)\n",
              rounds, minute_s, per_round, new_names.load(), fresh.bad.load(), fresh.limited.load(), fresh.lost.load());
  std::printf("tech's wrong guesses within its minute: %zu answered BadCredentials, %zu RateLimited, %zu lost%s\n",
              tech.bad.load(), tech.limited.load(), tech.lost.load(),
              tech.limited ? "" : " (never refused)");
  std::printf("tech's right password: before the first guess %s, after its first four %s, after the last %s\n",
              name(tech_before).c_str(), name(tech_at_four).c_str(), name(tech_after).c_str());
  std::printf("other's right password, every round: %zu signed in, %zu RateLimited, %zu else\n", other.signed_in.load(),
              other.limited.load(), other.bad + other.other + other.lost);
  std::printf("relay memory: idle %zu KiB, after the fill %zu KiB, peak %zu KiB\n", idle_kib, filled_kib, peak_kib);
  return 0;
}

int flood(testing::RelayProcess& relay, testing::Io& io, int seconds, std::size_t addresses) {
  const auto port = relay.port();
  const std::size_t idle_kib = testing::resident_kib(relay.pid());
  Tally t;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> done;
  for (std::size_t a = 0; a < addresses; ++a)
    done.push_back(asio::co_spawn(
        asio::make_strand(io.ex()),
        flood_from(ip(0, 1 + static_cast<int>(a / 250), 1 + static_cast<int>(a % 250)), port, 0, &next, "made-up-", &t, &stop),
        asio::use_future));
  // The honest sign-ins, each of a fresh account on a connection of its own.
  auto probe = testing::loopback_endpoint(io.ex(), "127.0.0.1");
  Tally honest;
  std::size_t tried = 0, wrong_at_first_refusal = 0;
  std::vector<std::pair<double, std::size_t>> progress;  // (seconds, wrong sign-ins answered so far)
  const auto start = Clock::now();
  for (; Clock::now() - start < std::chrono::seconds(seconds); ++tried) {
    const auto at = start + std::chrono::seconds(tried + 1);
    std::this_thread::sleep_until(at);
    const int a = io.run(sign_ins(probe, port, login("fresh-" + std::to_string(tried), "secret"), 1), 60s)[0];
    honest.add(a);
    if (a != kSignedIn && !wrong_at_first_refusal) wrong_at_first_refusal = t.bad + t.limited;
    if (tried % 30 == 29)
      progress.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), t.bad + t.limited);
  }
  stop = true;
  for (auto& d : done) d.get();
  probe->close();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("flood: %zu addresses at their request budget for %.0f s: %zu made-up names, %zu wrong sign-ins "
              "answered (%zu BadCredentials, %zu RateLimited), %zu lost\n",
              addresses, secs, next.load(), t.bad + t.limited, t.bad.load(), t.limited.load(), t.lost.load());
  for (auto [s, n] : progress) std::printf("  by %.0f s: %zu answered\n", s, n);
  std::printf("honest right-password sign-ins of fresh accounts, one a second: %zu tried, %zu signed in, %zu RateLimited, "
              "%zu else",
              tried, honest.signed_in.load(), honest.limited.load(), honest.bad + honest.other + honest.lost);
  if (wrong_at_first_refusal) std::printf(" (first refused after %zu wrong sign-ins)", wrong_at_first_refusal);
  std::printf("\nrelay memory: idle %zu KiB, peak %zu KiB\n", idle_kib, testing::status_kib(relay.pid(), "VmHWM"));
  return 0;
}

// The relay's failure windows start at whole minutes of the steady clock.
Clock::time_point next_window_start() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  return Clock::time_point(std::chrono::milliseconds((ms / 60000 + 1) * 60000));
}

int stranger(testing::RelayProcess& relay, testing::Io& io, int seconds, int every_s) {
  const auto port = relay.port();
  auto own = testing::loopback_endpoint(io.ex(), "127.0.0.201");
  auto fresh = testing::loopback_endpoint(io.ex(), "127.0.0.202");
  auto guesser = testing::loopback_endpoint(io.ex(), "127.0.0.50");
  if (!own || !fresh || !guesser) {
    std::fprintf(stderr, "can't bind the loopback addresses\n");
    return 1;
  }
  auto ask = [&](const std::shared_ptr<link::quic::Endpoint>& from, proto::Bytes frames, std::size_t n) {
    return io.run(sign_ins(from, port, std::move(frames), n), 60s);
  };
  auto name = [](int a) {
    return a == kSignedIn ? std::string("signed in") : a == kLost ? std::string("no answer") : proto::debug_string(proto::LoginRefusal(static_cast<std::uint32_t>(a)));
  };
  const int first = ask(own, login("tech", "secret"), 1)[0];
  std::printf("tech's first sign-in, from 127.0.0.201: %s\n", name(first).c_str());

  // The events: the stranger's fives and the probes, in time order (the stranger first at a tie).
  const bool by_windows = every_s == 0;
  const auto start = by_windows ? next_window_start() + 200ms : Clock::now() + 1s;
  const auto stranger_every = by_windows ? std::chrono::milliseconds(120s) : std::chrono::milliseconds(every_s * 1000);
  const auto probe_every = std::chrono::milliseconds(5s);
  proto::Bytes five;
  for (int i = 0; i < 5; ++i) {
    const auto one = login("tech", "guess " + std::to_string(i));
    five.insert(five.end(), one.begin(), one.end());
  }
  struct Minute {
    Tally stranger, own, fresh;
  };
  std::vector<Minute> minutes(static_cast<std::size_t>((seconds + 59) / 60));
  Tally own_all, fresh_all, stranger_all;
  std::optional<double> fresh_first_signed_in;
  std::size_t fresh_refused_before = 0;
  auto next_stranger = start, next_probe = start + 1s;
  const auto end = start + std::chrono::seconds(seconds);
  while (std::min(next_stranger, next_probe) < end) {
    const bool is_stranger = next_stranger <= next_probe;
    const auto at = is_stranger ? next_stranger : next_probe;
    std::this_thread::sleep_until(at);
    auto& m = minutes[std::min(minutes.size() - 1, static_cast<std::size_t>((at - start) / 60s))];
    if (is_stranger) {
      for (int a : ask(guesser, five, 5)) {
        m.stranger.add(a);
        stranger_all.add(a);
      }
      next_stranger += stranger_every;
      continue;
    }
    const int o = ask(own, login("tech", "secret"), 1)[0];
    m.own.add(o);
    own_all.add(o);
    const int f = ask(fresh, login("tech", "secret"), 1)[0];
    m.fresh.add(f);
    fresh_all.add(f);
    if (f == kSignedIn && !fresh_first_signed_in)
      fresh_first_signed_in = std::chrono::duration<double>(Clock::now() - start).count();
    if (f != kSignedIn && !fresh_first_signed_in) ++fresh_refused_before;
    next_probe += probe_every;
  }
  own->close();
  fresh->close();
  guesser->close();

  if (by_windows)
    std::printf("stranger at 127.0.0.50: five wrong passwords for tech every two minutes, 0.2 s after a window's start, "
                "for %d s\n", seconds);
  else
    std::printf("stranger at 127.0.0.50: five wrong passwords for tech every %d s, for %d s\n", every_s, seconds);
  std::printf("tech's right password every 5 s (signed in / RateLimited / else):\n");
  std::printf("  from 127.0.0.201, its own computer: %zu / %zu / %zu\n", own_all.signed_in.load(),
              own_all.limited.load(), own_all.bad + own_all.other + own_all.lost);
  std::printf("  from 127.0.0.202, a new computer:  %zu / %zu / %zu", fresh_all.signed_in.load(),
              fresh_all.limited.load(), fresh_all.bad + fresh_all.other + fresh_all.lost);
  if (fresh_first_signed_in)
    std::printf(" (first signed in at %.1f s, after %zu refused)", *fresh_first_signed_in, fresh_refused_before);
  std::printf("\nthe stranger's guesses: %zu answered BadCredentials, %zu RateLimited, %zu else\n",
              stranger_all.bad.load(), stranger_all.limited.load(),
              stranger_all.signed_in + stranger_all.other + stranger_all.lost);
  for (std::size_t i = 0; i < minutes.size(); ++i)
    std::printf("  minute %zu: stranger %zu answered, %zu RateLimited; own %zu/%zu signed in; new %zu/%zu signed in\n",
                i + 1, minutes[i].stranger.bad.load(), minutes[i].stranger.limited.load(),
                minutes[i].own.signed_in.load(),
                minutes[i].own.signed_in + minutes[i].own.limited + minutes[i].own.bad + minutes[i].own.other +
                    minutes[i].own.lost,
                minutes[i].fresh.signed_in.load(),
                minutes[i].fresh.signed_in + minutes[i].fresh.limited + minutes[i].fresh.bad + minutes[i].fresh.other +
                    minutes[i].fresh.lost);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "guess";
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);
  const auto accounts = write_accounts(mode == "flood" ? 1000 : 0);
  testing::RelayProcess relay({"--accounts", accounts.string()}, "127.0.0.1:0", bench::relay_binary());
  std::filesystem::remove(accounts);
  testing::Io io(4);
  if (mode == "stranger")
    return stranger(relay, io, argc > 2 ? std::max(std::atoi(argv[2]), 1) : 120,
                    argc > 3 ? std::max(std::atoi(argv[3]), 0) : 10);
  if (mode == "flood")
    return flood(relay, io, argc > 2 ? std::max(std::atoi(argv[2]), 1) : 150,
                 argc > 3 ? static_cast<std::size_t>(std::max(std::atoi(argv[3]), 1)) : 100);
  return guess(relay, io, argc > 2 ? static_cast<std::size_t>(std::max(std::atoi(argv[2]), 1)) : 58000,
               argc > 3 ? static_cast<std::size_t>(std::max(std::atoi(argv[3]), 1)) : 250,
               argc > 4 ? static_cast<std::size_t>(std::max(std::atoi(argv[4]), 1)) : 4000);
}
