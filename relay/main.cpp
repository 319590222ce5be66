// tessary-relay: the development relay. Prints its certificate's fingerprint and the address it
// listens on, then serves until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "base/rt/timeout.h"
#include "link/trust/trust.h"
#include "relay/options.h"
#include "relay/server.h"

namespace {

// Lets the server's tasks end before the io_context goes (briefly bounded: a stop must not hang).
boost::asio::awaitable<void> drain(std::shared_ptr<tessary::relay::Server> server, boost::asio::io_context* io) {
  // The coroutine holds its own reference to the server, which keeps it alive until the shutdown
  // has finished or two seconds have passed.
  co_await tessary::rt::with_timeout(std::chrono::seconds(2), server->shutdown());
  // Makes `run` return on every thread, even with work still pending, so it has to come after the
  // wait.
  io->stop();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessary;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = relay::parse_options(args);
  if (!parsed) {
    std::fprintf(stderr, "tessary-relay: %s\n%s%s", parsed.error().to_string().c_str(), relay::kUsage,
                 relay::kRegistrationHooksUsage);
    // Exit status 2 means a bad command line, 1 a server that couldn't start.
    return 2;
  }
  if (parsed->help) {
    std::printf("%s%s", relay::kUsage, relay::kRegistrationHooksUsage);
    return 0;
  }
  log::init_cli_logging();
  boost::asio::io_context io;
  auto server = relay::Server::start(io.get_executor(), parsed->server);
  if (!server) {
    std::fprintf(stderr, "tessary-relay: %s\n", server.error().to_string().c_str());
    return 1;
  }
  auto local = (*server)->local_address();
  std::printf("fingerprint %s\nlistening %s\n", link::fingerprint_hex((*server)->fingerprint()).c_str(),
              local.to_string().c_str());
  // Output to a pipe is held in a buffer, so without this a script waiting for these two lines
  // would see nothing while the relay runs.
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The strand keeps the shutdown's steps from running at once on several threads.
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::asio::co_spawn(boost::asio::make_strand(io), drain(*server, &io), boost::asio::detached);
  });
  std::vector<std::thread> threads;
  // Counts from 1 because the main thread serves too: with 4 threads asked for, three are started
  // here.
  for (unsigned i = 1; i < parsed->threads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
