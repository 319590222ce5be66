#pragma once
// A console listener with the real connection behind it, for tests: Controller mode with a
// fresh identity (or Host mode), and a relay address that nobody answers on.

#include <regex>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "app/console/connection.h"
#include "app/console/listener.h"
#include "base/rt/runtime.h"

namespace tessary::app::console {

struct LiveConsole {
  // Without `relay`, the engines' relay address has nobody behind it.
  explicit LiveConsole(bool controller = true, std::chrono::steady_clock::duration limit = kHandshakeLimit,
                       std::optional<link::RelaySettings> relay = std::nullopt)
      : app(std::make_shared<ConsoleApp>()) {
    app->identity = [controller] {
      return controller ? std::optional<link::ControllerIdentity>(link::ControllerIdentity{}) : std::nullopt;
    };
    app->status.modify([controller](state::StatusView& v) {
      v.mode = controller ? state::Mode::Controller : state::Mode::Host;
      return true;
    });
    if (relay) app->relay = std::move(*relay);
    else app->relay.server = "127.0.0.1:9";  // the discard port: no relay answers there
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

// A console as the web interface is one: a WebSocket client with the embedded front end's origin.
struct ConsoleClient {
  ConsoleClient(std::uint16_t port, const std::string& path) : ws(io) {
    using namespace std::chrono_literals;
    namespace beast = boost::beast;
    beast::get_lowest_layer(ws).expires_after(20s);
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::origin, "tessary://app"); }));
    ws.handshake("127.0.0.1", path);
    ws.read_message_max(64 * 1024 * 1024);
  }
  // The next message, or the error that ended reading. Asynchronous, so that the stream's
  // expiry bounds it: a connection the server fails to end makes this time out, not hang.
  std::pair<std::string, boost::beast::error_code> next() {
    namespace beast = boost::beast;
    beast::flat_buffer buf;
    beast::error_code ec;
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(20));
    ws.async_read(buf, [&ec](beast::error_code e, std::size_t) { ec = e; });
    io.restart();
    io.run();
    return {beast::buffers_to_string(buf.data()), ec};
  }
  // Reads until a text message starting with `prefix`, at most `limit` messages; "error: ..."
  // when reading ended first.
  std::string until(const std::string& prefix, int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      auto [m, ec] = next();
      if (ec) return "error: " + ec.message();
      if (ws.got_text() && m.rfind(prefix, 0) == 0) return m;
    }
    return "";
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
};

}  // namespace tessary::app::console
