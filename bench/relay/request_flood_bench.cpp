// Controllers that ask tessary-relay for logins as fast as it answers, from four loopback addresses,
// beside one honest session moving about 2 MB/s. Reports that session's rate before and during
// the flood, how many newcomers' handshakes succeed and how long a newcomer's session takes to
// start and to move 256 KiB, the relay's resident memory, and what the flooders got through.
//
//   bench_relay_requests [clients] [seconds] [ignore|read] [reconnect|once]
//     (defaults: 1000 30 ignore reconnect)
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/relay/io.h"
#include "tests/relay/moving_lane.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "bench/relay/measured_relay.h"
#include "tests/relay/request_flood.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


}  // namespace

int main(int argc, char** argv) {
  using namespace tessary;
  testing::FloodOptions flood_options;
  flood_options.clients = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 1000;
  const int seconds = std::max(argc > 2 ? std::atoi(argv[2]) : 30, 10);
  flood_options.read_answers = argc > 3 && std::strcmp(argv[3], "read") == 0;
  flood_options.reconnect = !(argc > 4 && std::strcmp(argv[4], "once") == 0);
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);

  testing::Io io(4);
  testing::RelayProcess relay({}, "127.0.0.1:0", bench::relay_binary());
  const std::size_t idle_kib = testing::resident_kib(relay.pid());
  testing::MovingLane honest(io, relay);
  if (!honest.moves(256 << 10)) {
    std::printf("the honest session didn't start\n");
    return 1;
  }
  const double quiet_rate = bench::rate_mb_s(honest, 3s);
  const auto quiet_new = testing::new_session(io, relay, 256 << 10, 30s);

  const auto start = Clock::now();
  testing::RequestFlood flood(relay.port(), flood_options);
  std::size_t peak_kib = idle_kib;
  auto sample = [&] { peak_kib = std::max(peak_kib, testing::resident_kib(relay.pid())); };
  // The flood builds up: its clients connect, 32 or so at a time.
  const bool all_started = flood.started(std::chrono::seconds(seconds));
  sample();
  const double flood_rate = bench::rate_mb_s(honest, 5s);
  sample();
  // Newcomers: bare handshakes with a hello answered, then whole sessions.
  int handshakes = 0, handshakes_ok = 0;
  while (handshakes < 10) {
    ++handshakes;
    try {
      auto c = testing::connect_client(io, relay, link::Role::Controller, "newcomer");
      ++handshakes_ok;
      c.conn().close(0, "");
    } catch (const std::exception&) {
    }
    sample();
  }
  int sessions = 0, sessions_met = 0, sessions_moved = 0;
  double worst_meet = 0, worst_move = 0;
  while (sessions < 3 || Clock::now() - start < std::chrono::seconds(seconds)) {
    if (sessions >= 10) break;
    ++sessions;
    auto s = testing::new_session(io, relay, 256 << 10, 30s);
    sessions_met += s.met;
    sessions_moved += s.moved;
    worst_meet = std::max(worst_meet, s.meet_ms);
    if (s.met) worst_move = std::max(worst_move, s.moved ? s.move_ms : 30000.0);
    sample();
  }
  const double late_rate = bench::rate_mb_s(honest, 5s);
  sample();
  const double flood_secs = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t connected = flood.connected(), refused = flood.refused(), closed = flood.closed();
  flood.stop();
  std::this_thread::sleep_for(2s);
  const std::size_t after_kib = testing::resident_kib(relay.pid());
  const bool finished = honest.finish();

  std::printf("flood: %zu clients from 4 addresses, %s answers, %s; %.0f s; all started: %s\n", flood_options.clients,
              flood_options.read_answers ? "reading" : "ignoring", flood_options.reconnect ? "reconnecting" : "once",
              flood_secs, all_started ? "yes" : "no");
  std::printf("flooders: %zu connections made, %zu attempts refused, %zu closed by the relay\n", connected, refused,
              closed);
  std::printf("honest session: %.2f MB/s quiet, %.2f MB/s in the flood, %.2f MB/s later; lane finished: %s\n",
              quiet_rate, flood_rate, late_rate, finished ? "yes" : "no");
  std::printf("newcomers: %d of %d handshakes; sessions met %d of %d, moved 256 KiB %d; worst start %.0f ms, "
              "worst 256 KiB %.0f ms (quiet: start %.0f ms, 256 KiB %.0f ms)\n",
              handshakes_ok, handshakes, sessions_met, sessions, sessions_moved, worst_meet, worst_move,
              quiet_new.meet_ms, quiet_new.move_ms);
  std::printf("relay memory: idle %zu KiB, peak %zu KiB (%zu MiB above idle), 2 s after %zu KiB\n", idle_kib, peak_kib,
              (peak_kib - idle_kib) >> 10, after_kib);
  return 0;
}
