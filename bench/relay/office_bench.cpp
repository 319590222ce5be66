// An office of sessions behind one address beside a stranger's idle connections, on a
// tessary-relay started at its defaults (960 places), on loopback. The office: 20 sessions from
// 127.0.0.1, each a host and a controller whose lane carries about 100 KB/s, each broken session
// made again a second after it broke (the host registers again, the controller reconnects and
// asks for it), and a second after each refused attempt. With accounts, the relay reads an
// accounts file holding `tech`, and each controller signs in as `tech` before it asks, at every
// remake. The stranger: idle controllers (a hello, nothing else: within every budget) from
// 127.0.2.1 on, spread evenly over his addresses.
//
//   bench_relay_office [anonymous|accounts] [addresses] [seconds]   (defaults: anonymous 50 40)
//     Once the office's sessions are up, the stranger opens 1,100 connections at once from
//     `addresses` addresses and stays `seconds`; then he leaves, and the office has 5 s more.
//   bench_relay_office [anonymous|accounts] churn [seconds]   (defaults: anonymous churn 40)
//     The stranger's 1,000 connections from 50 addresses come every 3 s, stay 2 s and leave.
//
// Reports the sessions closed within a second of the stranger's arrival, the office's
// connections the relay closed and why, its remakes and how many were refused, the sessions up
// at the end, and the stranger's connections let in.
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/measured_relay.h"
#include "tests/relay/idle_crowd.h"
#include "tests/relay/office.h"
#include "tests/relay/relay_process.h"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSessions = 20;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void print_reasons(const char* indent, const testing::Office::Reasons& reasons) {
  for (const auto& [why, n] : reasons) std::printf("%s%zu  %s\n", indent, n, why.c_str());
}

void print_arrival(const testing::IdleCrowd::Arrival& a, std::size_t asked) {
  std::printf("stranger: %zu of %zu connections let in, %zu refused, in %.1f s\n", a.let_in, asked, a.refused,
              a.seconds);
  print_reasons("  refused: ", a.refusals);
}

// What was counted in `now` since `before`.
testing::Office::Reasons since(const testing::Office::Reasons& now, const testing::Office::Reasons& before) {
  testing::Office::Reasons out;
  for (const auto& [why, n] : now) {
    const auto was = before.find(why);
    if (const std::size_t d = n - (was == before.end() ? 0 : was->second); d > 0) out[why] = d;
  }
  return out;
}

std::size_t total(const testing::Office::Reasons& reasons) {
  std::size_t n = 0;
  for (const auto& [why, k] : reasons) n += k;
  return n;
}

// What the office went through from `from` (its tally `before`) until `until` (its tally `t`).
void print_office(const testing::Office& office, const testing::Office::Tally& before, Clock::time_point from,
                  const testing::Office::Tally& t, Clock::time_point until) {
  const auto closed = since(t.closed, before.closed);
  std::printf("office: %zu of %zu sessions broke (%zu breaks, a remade session breaking again counted again); "
              "connections the relay closed: %zu\n",
              office.broke_between(from, until), kSessions, t.breaks - before.breaks, total(closed));
  print_reasons("  closed: ", closed);
  std::printf("office remakes: %zu attempts, %zu refused, %zu met\n", t.remakes - before.remakes,
              t.refused - before.refused, (t.remakes - before.remakes) - (t.refused - before.refused));
  print_reasons("  refused: ", since(t.refusals, before.refusals));
}

double office_rate_mb_s(const testing::Office& office, std::chrono::milliseconds window) {
  const auto b0 = office.received();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  return static_cast<double>(office.received() - b0) / since(t0) / 1e6;
}

int stay(testing::Office& office, testing::IdleCrowd& stranger, std::size_t connections, std::size_t addresses,
         int seconds) {
  const auto before = office.tally();
  const auto t0 = Clock::now();
  const auto arrival = stranger.arrive(connections);
  const auto arrived = Clock::now();
  std::this_thread::sleep_until(arrived + 1s);
  const std::size_t closed_at_once = office.broke_between(t0, arrived + 1s);
  std::vector<std::size_t> up_by_second;
  while (Clock::now() < arrived + std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    up_by_second.push_back(office.up());
  }
  const std::size_t up_at_end = office.up();
  const std::size_t holding = stranger.holding();
  const auto stranger_closed = stranger.closed();
  const auto during = office.tally();
  const auto stay_ended = Clock::now();
  const double rate = office_rate_mb_s(office, 1000ms);
  stranger.leave();
  std::this_thread::sleep_for(5s);

  std::printf("stranger: %zu idle connections from %zu addresses (127.0.2.1 on), staying %d s\n", connections,
              addresses, seconds);
  print_arrival(arrival, connections);
  std::printf("stranger: holding %zu when he left; closed by the relay meanwhile:\n", holding);
  print_reasons("  ", stranger_closed);
  std::printf("office sessions closed from his first connection until 1 s after his last was answered: %zu of %zu\n",
              closed_at_once, kSessions);
  std::printf("while he stayed:\n");
  print_office(office, before, t0, during, stay_ended);
  std::printf("office sessions up, each second of his stay:");
  for (auto n : up_by_second) std::printf(" %zu", n);
  std::printf("\noffice sessions up at the end of his stay: %zu of %zu (lanes %.2f MB/s together)\n", up_at_end,
              kSessions, rate);
  const auto after = office.tally();
  std::printf("5 s after he left: %zu of %zu up (%zu remakes, %zu refused since he left)\n", office.up(), kSessions,
              after.remakes - during.remakes, after.refused - during.refused);
  return 0;
}

int churn(testing::Office& office, testing::IdleCrowd& stranger, int seconds) {
  constexpr std::size_t kConnections = 1000;
  const auto before = office.tally();
  const auto start = Clock::now();
  std::printf("stranger: %zu idle connections from 50 addresses (127.0.2.1 on), coming every 3 s, staying 2 s, "
              "for %d s\n",
              kConnections, seconds);
  std::printf("cycle  let in  refused  arrival s  sessions closed within 1 s  up when he left  up before next\n");
  std::size_t cycles = 0;
  testing::IdleCrowd::Reasons refusals;
  for (auto cycle_at = start; cycle_at + 3s <= start + std::chrono::seconds(seconds); cycle_at += 3s, ++cycles) {
    std::this_thread::sleep_until(cycle_at);
    const auto arrival = stranger.arrive(kConnections);
    const auto arrived = Clock::now();
    for (const auto& [why, n] : arrival.refusals) refusals[why] += n;
    std::this_thread::sleep_until(std::max(arrived + 1s, cycle_at + 2s));
    const std::size_t closed = office.broke_between(cycle_at, arrived + 1s);
    const std::size_t up_at_leave = office.up();
    stranger.leave();
    std::this_thread::sleep_until(cycle_at + 3s - 50ms);
    std::printf("%5zu  %6zu  %7zu  %9.1f  %26zu  %15zu  %14zu\n", cycles + 1, arrival.let_in, arrival.refused,
                arrival.seconds, closed, up_at_leave, office.up());
  }
  std::printf("over %zu cycles in %.0f s:\n", cycles, since(start));
  print_reasons("  stranger refused: ", refusals);
  print_office(office, before, start, office.tally(), Clock::now());
  std::printf("office sessions up at the end: %zu of %zu\n", office.up(), kSessions);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool accounts = argc > arg && std::strcmp(argv[arg], "accounts") == 0;
  if (argc > arg && (accounts || std::strcmp(argv[arg], "anonymous") == 0)) ++arg;
  const bool churning = argc > arg && std::strcmp(argv[arg], "churn") == 0;
  const std::size_t addresses =
      churning ? 50 : argc > arg ? static_cast<std::size_t>(std::max(std::atoi(argv[arg]), 1)) : 50;
  ++arg;
  const int seconds = std::max(argc > arg ? std::atoi(argv[arg]) : 40, 3);
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);

  std::vector<std::string> args;
  std::filesystem::path accounts_path;
  if (accounts) {
    accounts_path = bench::accounts_file("tech\tsecret\tTechnician\t0\n");
    args = {"--accounts", accounts_path.string()};
  }
  testing::RelayProcess relay(args, "127.0.0.1:0", bench::relay_binary());
  if (accounts) std::filesystem::remove(accounts_path);

  testing::OfficeOptions options{.sessions = kSessions};
  if (accounts) options.sign_in = testing::SignIn{"tech", "secret"};
  testing::Office office(relay.port(), options);
  if (!office.all_up(60s)) return std::printf("the office's sessions didn't all come up (%zu)\n", office.up()), 1;
  std::printf("relay %s; office: %zu sessions from 127.0.0.1%s, lanes %.2f MB/s together\n",
              accounts ? "with accounts" : "without accounts", kSessions,
              accounts ? ", each controller signed in as tech" : "", office_rate_mb_s(office, 2000ms));
  testing::IdleCrowd stranger(relay.port(), addresses);
  return churning ? churn(office, stranger, seconds) : stay(office, stranger, 1100, addresses, seconds);
}
