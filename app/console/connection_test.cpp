// A console connection end to end: a WebSocket client on loopback, the listener, the handshake,
// a real engine (its relay address has nobody behind it) and the session loop.
#include <atomic>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "app/config/test_support.h"
#include "app/console/connection_fixture.h"

namespace tessary::app::console {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
using config::testing::LogCapture;

struct Client {
  Client(std::uint16_t port, const std::string& path) : ws(io) {
    beast::get_lowest_layer(ws).expires_after(20s);
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::origin, "tessary://app"); }));
    ws.handshake("127.0.0.1", path);
    ws.read_message_max(64 * 1024 * 1024);
  }
  // The next text message, or the error that ended reading. Asynchronous, so that the stream's
  // expiry bounds it: a connection the server fails to end makes this time out, not hang.
  std::pair<std::string, beast::error_code> next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    beast::get_lowest_layer(ws).expires_after(20s);
    ws.async_read(buf, [&ec](beast::error_code e, std::size_t) { ec = e; });
    io.restart();
    io.run();
    return {beast::buffers_to_string(buf.data()), ec};
  }
  // Reads until a message starting with `prefix`.
  std::string until(const std::string& prefix) {
    for (int i = 0; i < 20; ++i) {
      auto [m, ec] = next();
      if (ec) return "error: " + ec.message();
      if (m.rfind(prefix, 0) == 0) return m;
    }
    return "";
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws;
};

TEST(ConsoleConnection, ServerStateFirstThenAccountThenReplies) {
  LiveConsole c;
  LogCapture log;
  Client a(c.port, "/" + c.token), b(c.port, "/" + c.token);
  for (Client* cl : {&a, &b}) {
    auto [first, ec] = cl->next();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(first, R"({"type":"server","state":{"state":"connecting"}})");
    EXPECT_EQ(cl->until(R"({"type":"account")"), R"({"type":"account","account":{"required":false,"name":null,"error":null}})");
  }
  a.send(R"({"id":5,"cmd":"appInfo"})");
  EXPECT_EQ(a.until(R"({"type":"reply")"), R"({"type":"reply","id":5,"ok":{"version":"0.2.3"}})");
  a.send(R"({"id":6,"cmd":"Ping"})");
  EXPECT_EQ(a.until(R"({"type":"reply")"),
            R"({"type":"reply","id":6,"err":{"kind":"failed","detail":"data did not match any variant of untagged enum Call at line 1 column 21"}})");
  // The largest message the console may send is read; one byte more ends the connection.
  a.send(std::string(4194304, ' '));
  a.send(R"({"id":7,"cmd":"ping"})");
  EXPECT_EQ(a.until(R"({"type":"reply")"), R"({"type":"reply","id":7,"ok":null})");
  a.send(std::string(4194305, ' '));
  EXPECT_EQ(a.until("never").rfind("error: ", 0), 0u);
  b.send(R"({"id":1,"cmd":"ping"})");
  EXPECT_EQ(b.until(R"({"type":"reply")"), R"({"type":"reply","id":1,"ok":null})");
  EXPECT_NE(log.text().find("receiving from the console failed"), std::string::npos);
}

TEST(ConsoleConnection, HostModeEndsEveryConnectionWithoutADisconnectLine) {
  LiveConsole c;
  Client a(c.port, "/" + c.token), b(c.port, "/" + c.token);
  EXPECT_FALSE(a.until(R"({"type":"account")").empty());
  EXPECT_FALSE(b.until(R"({"type":"account")").empty());
  LogCapture log;
  c.app->status.modify([](state::StatusView& v) {
    v.mode = state::Mode::Host;
    return true;
  });
  for (Client* cl : {&a, &b}) {
    auto end = cl->until("never");
    EXPECT_EQ(end.rfind("error: ", 0), 0u) << end;
    EXPECT_EQ(end.find("timeout"), std::string::npos) << "the connection stayed open";
  }
  EXPECT_EQ(log.text().find("console disconnected"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tessary::app::console
