#pragma once
// A console listener with the real connection behind it, for tests: Controller mode with a
// fresh identity (or Host mode), and a relay address that nobody answers on.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "app/console/connection.h"
#include "app/console/listener.h"
#include "base/rt/runtime.h"

namespace tessary::app::console {

struct LiveConsole {
  explicit LiveConsole(bool controller = true, std::chrono::steady_clock::duration limit = kHandshakeLimit)
      : app(std::make_shared<ConsoleApp>()) {
    app->identity = [controller] {
      return controller ? std::optional<link::ControllerIdentity>(link::ControllerIdentity{}) : std::nullopt;
    };
    app->status.modify([controller](state::StatusView& v) {
      v.mode = controller ? state::Mode::Controller : state::Mode::Host;
      return true;
    });
    app->relay.server = "127.0.0.1:9";  // the discard port: no relay answers there
    app->app_info = [] { return std::string(R"({"version":"0.2.3"})"); };
    app->handshake_limit = limit;
    listener.emplace(runtime.executor(), [a = app](asio::ip::tcp::socket s, std::shared_ptr<const ConsoleToken> t) {
      return console_connection(std::move(s), std::move(t), a);
    });
    auto url = listener->console_url();
    EXPECT_TRUE(url) << (url ? "" : url.error().to_string());
    address = url.value_or("");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(address, m, std::regex(R"(ws://127\.0\.0\.1:(\d+)/([0-9a-f]{32}))")));
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    token = m[2];
  }
  const std::string& url() const { return address; }

  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  std::shared_ptr<ConsoleApp> app;
  std::optional<ConsoleListener> listener;
  std::string address, token;
  std::uint16_t port = 0;
};

}  // namespace tessary::app::console
