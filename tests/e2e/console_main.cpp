// The controller's side of an end-to-end session until the desktop application's window takes
// its place: the real console bridge (listener, handshake, connection, engine) in Controller
// mode, its relay link pinned to the relay named on the command line. Prints "console <url>"
// once listening and runs until SIGINT or SIGTERM.
//   tessary-e2e-console <relay host:port> <relay fingerprint, 64 hex digits>
#include <signal.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/console/connection.h"
#include "app/console/listener.h"
#include "base/rt/runtime.h"
#include "link/secure/crypto.h"
#include "link/trust/trust.h"
#include "proto/problem_json.h"

int main(int argc, char** argv) {
  using namespace tessary;
  using namespace tessary::app::console;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <relay host:port> <relay fingerprint>\n", argv[0]);
    return 2;
  }
  auto fp = link::parse_fingerprint(argv[2]);
  if (!fp || !*fp) {
    std::fprintf(stderr, "not a relay fingerprint: %s\n", argv[2]);
    return 2;
  }
  // Blocked before the runtime's threads exist, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  auto app = std::make_shared<ConsoleApp>();
  link::ControllerIdentity identity;
  link::crypto::random_bytes({identity.key.data(), 32});
  identity.name = "tessary-console";
  identity.os = "Debian GNU/Linux 12";
  app->identity = [identity] { return std::optional<link::ControllerIdentity>(identity); };
  app->status.modify([](app::state::StatusView& v) {
    v.mode = app::state::Mode::Controller;
    return true;
  });
  const std::string server = argv[1];
  app->relay = {server, identity.name, identity.os, link::CertTrust::fixed_to(**fp)};
  app->app_info = [server] {
    nlohmann::json info = nlohmann::json::object();
    info["configPath"] = nullptr;
    info["hostname"] = "tessary-console";
    info["lang"] = "en";
    info["pinned"] = true;
    info["server"] = server;
    info["version"] = "0.2.3";
    return info.dump();
  };

  ConsoleListener listener(runtime.executor(), [app](asio::ip::tcp::socket s, std::shared_ptr<const ConsoleToken> t) {
    return console_connection(std::move(s), std::move(t), app);
  });
  auto url = listener.console_url();
  if (!url) {
    std::fprintf(stderr, "can't open the console: %s\n", proto::write_problem_json(url.error()).c_str());
    return 1;
  }
  std::printf("console %s\n", url->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
