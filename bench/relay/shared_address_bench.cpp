// An honest session behind the address of clients that ask tessary-relay for logins without
// pause, with the relay at its connections' share: idle controllers within their budgets hold
// three quarters of its places from three other addresses (127.0.1.1-3), and the askers come from
// 127.0.0.1, the session's own address (one NAT). Reports the session's lane second by second,
// whether it ended whole, and what the askers got. The relay's own lines on stderr ("closing
// connections of addresses past their request budget ...") say what each check closed.
//
//   bench_relay_shared_address [askers] [seconds] [idle per address]   (defaults: 250 20 256)
//   TESSARY_BENCH_RELAY: another build of tessary-relay to measure (the default is this build's).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/measured_relay.h"
#include "tests/relay/io.h"
#include "tests/relay/moving_lane.h"
#include "tests/relay/relay_client.h"
#include "tests/relay/relay_process.h"
#include "tests/relay/request_flood.h"

int main(int argc, char** argv) {
  using namespace tessary;
  using namespace std::chrono_literals;
  testing::FloodOptions flood_options;
  flood_options.clients = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 250;
  flood_options.addresses = 1;
  flood_options.first_address = 1;
  const int seconds = std::max(argc > 2 ? std::atoi(argv[2]) : 20, 5);
  const std::size_t idle_each = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 256;
  rlimit files{16384, 16384};
  setrlimit(RLIMIT_NOFILE, &files);

  testing::Io io(4);
  testing::RelayProcess relay({}, "127.0.0.1:0", bench::relay_binary());
  testing::MovingLane honest(io, relay);
  if (!honest.moves(256 << 10)) {
    std::printf("the honest session didn't start\n");
    return 1;
  }

  std::vector<std::shared_ptr<link::quic::Endpoint>> endpoints;
  std::vector<testing::RawClient> idle;
  std::size_t idle_refused = 0;
  for (int a = 1; a <= 3; ++a) {
    const std::string ip = "127.0.1." + std::to_string(a);
    endpoints.push_back(testing::loopback_endpoint(io.ex(), ip.c_str()));
    for (std::size_t i = 0; i < idle_each; ++i) {
      auto c = io.run(testing::raw_client_on(endpoints.back(), relay.port(), link::Role::Controller, "idle",
                                             link::relay_transport_config()));
      if (c)
        idle.push_back(std::move(*c));
      else
        ++idle_refused;
    }
  }
  const auto rate = [&](std::chrono::milliseconds window) { return bench::rate_mb_s(honest, window); };
  const double quiet = rate(3000ms);

  testing::RequestFlood flood(relay.port(), flood_options);
  std::vector<double> by_second;
  for (int s = 0; s < seconds; ++s) by_second.push_back(rate(1000ms));
  const std::size_t connected = flood.connected(), refused = flood.refused();
  const std::size_t closed_for_requests = flood.closed_for("too many requests");
  std::size_t idle_gone = 0;
  for (auto& c : idle) idle_gone += c.conn->close_reason().has_value();
  flood.stop();
  const bool finished = honest.finish();

  std::printf("relay at its share: %zu idle controllers from 3 addresses (%zu refused); %zu askers from the honest "
              "session's address, %d s\n",
              idle.size(), idle_refused, flood_options.clients, seconds);
  std::printf("honest lane: %.2f MB/s quiet; in the flood, second by second:", quiet);
  for (double r : by_second) std::printf(" %.2f", r);
  std::printf("\nhonest lane finished: %s\n", finished ? "yes" : "no");
  std::printf("askers: %zu connections made, %zu attempts refused, %zu closed for too many requests; idle "
              "controllers closed: %zu\n",
              connected, refused, closed_for_requests, idle_gone);
  for (auto& c : idle) c.conn->close(0, "");
  for (auto& e : endpoints) e->close();
  return 0;
}
