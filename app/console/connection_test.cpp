// A console connection end to end: a WebSocket client on loopback, the listener, the handshake,
// a real engine (its relay address has nobody behind it) and the session loop.

#include <gtest/gtest.h>

#include <thread>

#include "app/config/test_support.h"
#include "app/console/connection_fixture.h"

namespace tessary::app::console {
namespace {

using namespace std::chrono_literals;
using config::testing::LogCapture;

TEST(ConsoleConnection, ServerStateFirstThenAccountThenReplies) {
  LiveConsole c;
  LogCapture log;
  ConsoleClient a(c.port, "/" + c.token), b(c.port, "/" + c.token);
  for (ConsoleClient* cl : {&a, &b}) {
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
  // The bridge logs once its read has given up, after the close handshake that the client may
  // still be finishing: wait for the line, within a bound.
  auto logged = [&] { return log.text().find("receiving from the console failed") != std::string::npos; };
  for (int i = 0; i < 6000 && !logged(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged()) << log.text();
}

TEST(ConsoleConnection, HostModeEndsEveryConnectionWithoutADisconnectLine) {
  LiveConsole c;
  ConsoleClient a(c.port, "/" + c.token), b(c.port, "/" + c.token);
  EXPECT_FALSE(a.until(R"({"type":"account")").empty());
  EXPECT_FALSE(b.until(R"({"type":"account")").empty());
  LogCapture log;
  c.app->status.modify([](state::StatusView& v) {
    v.mode = state::Mode::Host;
    return true;
  });
  for (ConsoleClient* cl : {&a, &b}) {
    auto end = cl->until("never");
    EXPECT_EQ(end.rfind("error: ", 0), 0u) << end;
    EXPECT_EQ(end.find("timeout"), std::string::npos) << "the connection stayed open";
  }
  EXPECT_EQ(log.text().find("console disconnected"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tessary::app::console
