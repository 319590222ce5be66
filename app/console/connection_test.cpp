// A console connection end to end: a WebSocket client on loopback, the listener, the handshake,
// a real engine (its relay address has nobody behind it) and the session loop.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "app/config/test_support.h"
#include "app/config/lang.h"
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

// The relay link's own first report of "connecting" repeats nothing: the console hears that
// state once, then the link's failure against an address nobody answers on.
// `appInfo` from the application's own reader, through the bridge. A relay fingerprint of only
// spaces means trust on first use, so the console must not show the relay as pinned; the
// language is the one that settles: the system's when nothing chose one (the connection settles
// it), the user's choice for a connection after that.
class ConsoleAppInfo : public config::testing::ConfigDir {};

TEST_F(ConsoleAppInfo, PinnedFollowsTheTrustModeAndLangTheSettledLanguage) {
  write("server = \"127.0.0.1:9\"\nserver_fp = \"   \"\n");
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(v);
  ::setenv("LANG", "pt_BR.UTF-8", 1);
  ASSERT_EQ(current_lang(), Lang::NotChosen);
  LiveConsole c;
  c.app->app_info = console_app_info;
  auto info = [&] {
    ConsoleClient cl(c.port, "/" + c.token);
    cl.send(R"({"id":1,"cmd":"appInfo"})");
    return nlohmann::json::parse(cl.until(R"({"type":"reply")"))["ok"];
  };
  auto first = info();
  EXPECT_EQ(first["pinned"], false);
  EXPECT_EQ(first["lang"], "pt");
  EXPECT_EQ(current_lang(), Lang::Pt);
  choose_lang(Lang::En);
  EXPECT_EQ(info()["lang"], "en");
}

TEST(ConsoleConnection, ConnectingIsSentOnceBeforeTheLinksFirstFailure) {
  LiveConsole c;
  c.app->server_link.relay = {.overall = 300ms, .stagger = 100ms, .hello = 300ms};
  c.app->server_link.backoff = {.first = 1h, .most = 1h, .incompatible = 1h, .stayed_up = 1h};
  ConsoleClient a(c.port, "/" + c.token);
  int connecting = 0;
  for (int i = 0; i < 20; ++i) {
    auto [m, ec] = a.next();
    ASSERT_FALSE(ec) << ec.message();
    if (m == R"({"type":"server","state":{"state":"connecting"}})") ++connecting;
    if (m.rfind(R"({"type":"server","state":{"state":"disconnected")", 0) == 0) break;
  }
  EXPECT_EQ(connecting, 1);
}

// A console whose TCP connection is reset (a crashed or killed web view) is a failed read, not
// an orderly end: the bridge says so at debug level, and the connection ends without an error.
TEST(ConsoleConnection, AResetConnectionIsAFailedReadAndEndsTheSession) {
  LiveConsole c;
  // One failure of the relay link and no retry, so that nothing more is written to the console
  // once the client has read it: the reset then meets the reader, not a write.
  c.app->server_link.relay = {.overall = 300ms, .stagger = 100ms, .hello = 300ms};
  c.app->server_link.backoff = {.first = 1h, .most = 1h, .incompatible = 1h, .stayed_up = 1h};
  LogCapture log;
  ConsoleClient a(c.port, "/" + c.token);
  EXPECT_FALSE(a.until(R"({"type":"server","state":{"state":"disconnected")").empty());
  auto& tcp = boost::beast::get_lowest_layer(a.ws).socket();
  tcp.set_option(asio::socket_base::linger(true, 0));  // closing now sends a reset
  tcp.close();
  auto ended = [&] { return log.text().find("console disconnected") != std::string::npos; };
  for (int i = 0; i < 6000 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  const std::string text = log.text();
  EXPECT_TRUE(ended()) << text;
  EXPECT_EQ(text.find("console disconnected:"), std::string::npos) << text;
  EXPECT_NE(text.find("receiving from the console failed: Connection reset by peer"), std::string::npos) << text;
}

// A KiB figure of /proc/self/status: VmRSS now, VmHWM the peak since the last reset.
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// One 4 MiB text message of tiny values (`0,` makes a tree node of each two bytes) must cost
// the bridge a small multiple of its size, not a node per value; and the connection goes on.
TEST(ConsoleConnection, AFourMebibyteMessageCostsASmallMultipleOfItself) {
  LiveConsole c;
  ConsoleClient a(c.port, "/" + c.token);
  ASSERT_FALSE(a.until(R"({"type":"account")").empty());
  std::string head = R"({"id":3,"cmd":"input","sid":1,"events":[)", tail = "0]}";
  std::string msg = head;
  msg.reserve(4194304);
  while (msg.size() + 2 + tail.size() <= 4194304) msg += "0,";
  msg += tail;
  a.send(R"({"id":1,"cmd":"ping"})");
  ASSERT_EQ(a.until(R"({"type":"reply")"), R"({"type":"reply","id":1,"ok":null})");
  // The peak resident size starts again from the current one (a reset the kernel offers).
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_kib("VmRSS");
  a.send(msg);
  a.send(R"({"id":2,"cmd":"ping"})");
  // A message past the bound is refused like unreadable JSON: no answer, the next one is.
  EXPECT_EQ(a.until(R"({"type":"reply")"), R"({"type":"reply","id":2,"ok":null})");
  const std::size_t peak = status_kib("VmHWM");
  std::printf("peak growth for a 4 MiB message: %zu KiB\n", peak - before);
  // The client holds its own 4 MiB copy in this process too.
  EXPECT_LT(peak - before, 10u * 4096u);
}

// A console that sends 3,000 calls in one write and reads promptly: the bridge handles them as
// fast as its replies go out and answers every one, rather than ending the connection because
// its own replies overflowed the outgoing queue. The frames are made by hand so that all of
// them go in one write on the socket.
TEST(ConsoleConnection, ThreeThousandCallsInOneWriteAreAllAnswered) {
  LiveConsole c;
  ConsoleClient a(c.port, "/" + c.token);
  ASSERT_FALSE(a.until(R"({"type":"account")").empty());
  constexpr int kCalls = 3000;
  std::string wire;
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  for (int i = 1; i <= kCalls; ++i) {
    std::string call = fmt::format(R"({{"id":{},"cmd":"ping"}})", i);
    wire.push_back(static_cast<char>(0x81));  // a whole text message
    wire.push_back(static_cast<char>(0x80 | call.size()));  // masked, as from a client; < 126 bytes
    wire.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t k = 0; k < call.size(); ++k) wire.push_back(static_cast<char>(call[k] ^ mask[k % 4]));
  }
  asio::write(a.ws.next_layer().socket(), asio::buffer(wire));
  int replies = 0;
  while (replies < kCalls) {
    auto [m, ec] = a.next();
    ASSERT_FALSE(ec) << "after " << replies << " replies: " << ec.message();
    if (m.rfind(R"({"type":"reply")", 0) == 0) ++replies;
  }
  a.send(R"({"id":9999,"cmd":"ping"})");
  EXPECT_EQ(a.until(R"({"type":"reply")"), R"({"type":"reply","id":9999,"ok":null})");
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
