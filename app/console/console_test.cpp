// The console's listener and handshake over real loopback sockets: raw ones to see the exact
// bytes of a refusal, and a WebSocket client for upgrades.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "app/config/test_support.h"
#include "app/console/connection_fixture.h"
#include "app/console/handshake.h"
#include "app/console/listener.h"
#include "base/rt/runtime.h"
#include "tests/fixtures/wait.h"

namespace tessary::app::console {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
using config::testing::LogCapture;

// A fixed token gives the tests a known text to compare with. Its first byte, 0x0a, must come out
// as "0a", so a conversion that drops leading zeros would be noticed, and its letters make the
// upper-case variant in the path table differ from it.
const ConsoleToken kToken = ConsoleToken::from_bytes(
    {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9});

TEST(ConsoleCheck, TokenIsLowerCaseHexOfTheBytesInOrder) {
  EXPECT_EQ(kToken.text(), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  // Generating can fail, so both results are checked before they are dereferenced. Two 128-bit
  // tokens being equal by chance is negligible, so equality would mean that the bytes are not
  // random.
  auto a = ConsoleToken::generate(), b = ConsoleToken::generate();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(std::string(a->text()), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a->text(), b->text());
}

TEST(ConsoleCheck, PathAndOriginTable) {
  const std::string tok(kToken.text());
  std::string upper = tok;
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::uint16_t port = 40123;
  const std::optional<std::string_view> app = kAppOrigin;
  struct Case {
    std::string target;
    // An absent header (nullopt) and an empty one are different inputs. The table holds both, and
    // both must be refused.
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {"/" + tok, "tessary://app", true},
      {"/" + tok, "http://127.0.0.1:40123", true},
      {"/" + tok, "https://tessary.localhost", true},
      {"/" + tok, "http://tessary.localhost", true},
      {"/" + tok, "https://tessary.localhost:443", false},
      {"/" + tok, "https://tessary.localhost/", false},
      {"/" + tok, "https://app.tessary.localhost", false},
      {"/" + tok, "https://tessary.localhost.example", false},
      {"/" + tok, "wss://tessary.localhost", false},
      {"/" + tok + "?x=1", "tessary://app", true},
      {"/" + tok + "?", "tessary://app", true},
      {"/" + tok + "/", "tessary://app", false},
      {"/" + upper, "tessary://app", false},
      {"/" + tok.substr(1), "tessary://app", false},
      {"/" + tok + "0", "tessary://app", false},
      {"", "tessary://app", false},
      {"?" + tok, "tessary://app", false},
      {"//" + tok.substr(1), "tessary://app", false},
      {"/" + tok, std::nullopt, false},
      {"/" + tok, "http://localhost:40123", false},
      {"http://127.0.0.1:40123/" + tok, "tessary://app", false},
      {"/" + tok, "http://127.0.0.1:40124", false},
      {"/" + tok, "https://127.0.0.1:40123", false},
      {"/" + tok, "null", false},
      {"/" + tok, "tessary://app/", false},
      {"/" + tok, "Tessary://app", false},
      {"/" + tok, "http://127.0.0.1:40123/", false},
      {"/" + tok, " tessary://app", false},
      {"/" + tok, "tessary://app\xc3\xa9", false},
      {"/" + tok, "", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin;
    // The view points into the case's own string, which outlives the call below.
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(console_request_allowed(c.target, origin, kToken, port), c.allowed)
        << c.target << " " << c.origin.value_or("(none)");
  }
  // A tab inside an origin is still usable, but the DEL character makes the whole value count as
  // no origin.
  EXPECT_EQ(usable_origin(std::string_view("a\tb")), std::optional<std::string_view>("a\tb"));
  EXPECT_EQ(usable_origin(std::string_view("a\x7f")), std::nullopt);
  // An absent origin is logged as a bare word and a present one in quotes, so a client that sends
  // the text "none" can be told from one that sends nothing.
  EXPECT_EQ(origin_log_form(std::nullopt), "none");
  // A quote and a backslash each gain a backslash, and the raw byte 0xff becomes the four
  // characters \xff, so a header cannot break out of its quoted log field.
  EXPECT_EQ(origin_log_form(std::string_view("http://x\"\\\xff")), R"("http://x\"\\\xff")");
  (void)app;
}

// A listener on a real runtime, in Host mode unless asked: upgraded connections then close at once.
struct Harness : LiveConsole {
  explicit Harness(bool controller = false, std::chrono::steady_clock::duration limit = kHandshakeLimit)
      : LiveConsole(controller, limit) {}
};

// Returns a blocking socket that the caller must close, or -1 with nothing left open.
int connect_raw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};  // bounds every read of a test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `request` and reads until the server closes: what came back, and whether it closed.
std::pair<std::string, bool> round_trip(std::uint16_t port, const std::string& request) {
  int fd = connect_raw(port);
  if (fd < 0) return {"", false};
  // An empty request sends nothing, which plays the silent client. Without MSG_NOSIGNAL, writing
  // to a connection the server already closed would kill the test process with SIGPIPE. The result
  // is ignored because the read loop shows how the connection ended.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  bool closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      closed = true;
      break;
    }
    if (n < 0) {
      // A reset also counts as closed: the kernel sends one when the server closes with unread
      // input. When the receive timeout runs out errno is different, so `closed` stays false and
      // the caller sees that the server kept the connection open.
      closed = errno == ECONNRESET;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {got, closed};
}

// The key is constant, so the Sec-WebSocket-Accept value of the answer is constant too and can be
// compared literally. No extensions are offered, so the answer must not name any. Without an
// origin the header is left out entirely.
std::string upgrade_request(const std::string& target, std::optional<std::string> origin) {
  std::string r = "GET " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) r += "Origin: " + *origin + "\r\n";
  return r + "\r\n";
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches would count
  // separately: "aa" occurs twice in "aaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ConsoleHandshake, RawRequestsGetUpgradeOrExactlyTheBare403AndOneWarnLine) {
  // Host mode matters here: an upgraded connection is closed at once, so round_trip returns
  // instead of waiting out its 20-second receive timeout.
  Harness h;
  const std::string own = "http://127.0.0.1:" + std::to_string(h.port);
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    bool upgraded;
    std::string logged;  // the origin field of the refusal
  };
  const Case cases[] = {
      {"/" + h.token, "tessary://app", true, ""},
      {"/" + h.token + "?v=2", own, true, ""},
      {"/" + h.token + "/", "tessary://app", false, "origin=\"tessary://app\""},
      {"/" + h.token, std::nullopt, false, "origin=none"},
      {"/" + h.token, "http://localhost:" + std::to_string(h.port), false, "origin=\"http://localhost:"},
      {"/" + h.token, "null", false, "origin=\"null\""},
      {"/" + h.token, "tessary://app\xff", false, "origin=\"tessary://app\\xff\""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case makes the count of one warn line apply to that request alone.
    LogCapture log;
    auto [got, closed] = round_trip(h.port, upgrade_request(c.target, c.origin));
    // The log is read only after round_trip saw the connection end, so a refusal has to be logged
    // by the time the client sees the close.
    std::string text = log.text();
    if (c.upgraded) {
      EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
      EXPECT_EQ(got.find("Sec-WebSocket-Extensions"), std::string::npos);
      EXPECT_EQ(count(text, "rejected a console connection"), 0);
    } else {
      // The whole answer is compared, so any added header or body fails the test.
      EXPECT_EQ(got, "HTTP/1.1 403 Forbidden\r\n\r\n") << c.target;
      EXPECT_EQ(count(text, "rejected a console connection"), 1) << text;
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
      EXPECT_EQ(text.find(h.token), std::string::npos) << "the token is never logged";
    }
    EXPECT_TRUE(closed);
  }
}

TEST(ConsoleHandshake, NonUpgradeMalformedAndSilentRequestsAreDroppedWithoutALogLine) {
  // The short limit is for the empty request, which only the handshake timeout can end. It must
  // stay well below the 20-second receive timeout of connect_raw, or `closed` would be false.
  Harness h(false, 300ms);
  LogCapture log;
  const std::string requests[] = {
      "GET /" + h.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: tessary://app\r\n\r\n",
      "this is not HTTP\r\n\r\n",
      "GET /" + h.token + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
      "",  // silent: the handshake limit ends it
  };
  for (const auto& r : requests) {
    auto [got, closed] = round_trip(h.port, r);
    // These requests do not even get the 403, which is kept for well-formed upgrades with a wrong
    // path or origin.
    EXPECT_EQ(got, "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(log.text(), "");
}

// A WebSocket client: whether the handshake succeeded, and what its first read gave.
struct ClientResult {
  // Stays false both when connecting fails and when the handshake is refused; the other two fields
  // mean something only when it is true.
  bool upgraded = false;
  std::string first;
  beast::error_code read_error;
};
ClientResult beast_client(std::uint16_t port, const std::string& target, const std::string& origin) {
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  ClientResult r;
  beast::error_code ec;
  beast::get_lowest_layer(ws).expires_after(20s);
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return r;
  // The decorator is stored in the stream and runs during the handshake, so it keeps its own copy
  // of the origin.
  ws.set_option(beast::websocket::stream_base::decorator(
      [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1", target, ec);
  if (ec) return r;
  r.upgraded = true;
  beast::flat_buffer buf;
  // The overload with an error code is used because in Host mode a failed read is the expected
  // result, not an exception.
  ws.read(buf, r.read_error);
  r.first = beast::buffers_to_string(buf.data());
  return r;
}

TEST(ConsoleHandshake, WebSocketClientUpgradesInControllerModeAndIsClosedSilentlyInHostMode) {
  for (bool controller : {true, false}) {
    Harness h(controller);
    LogCapture log;
    auto ok = beast_client(h.port, "/" + h.token, "tessary://app");
    EXPECT_TRUE(ok.upgraded);
    if (controller) {
      EXPECT_EQ(ok.first, R"({"type":"server","state":{"state":"connecting"}})");
    } else {
      // The connection ends without a close frame or any message: the stream just ends.
      EXPECT_TRUE(ok.read_error == beast::http::error::end_of_stream || ok.read_error == asio::error::eof ||
                  ok.read_error == asio::error::connection_reset)
          << ok.read_error.message();
    }
    // The token is right and the port is the listener's own, but the scheme is https, so only the
    // origin check can refuse this. The count below also shows that the accepted upgrade logged no
    // refusal.
    auto refused = beast_client(h.port, "/" + h.token, "https://127.0.0.1:" + std::to_string(h.port));
    EXPECT_FALSE(refused.upgraded);
    EXPECT_EQ(count(log.text(), "rejected a console connection"), 1);
  }
}

TEST(ConsoleListener, ConcurrentCallsShareOneListenerAndAddress) {
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  // Nobody connects here: the calls only start the listener.
  ConsoleListener listener(runtime.executor(), [](asio::ip::tcp::socket, std::shared_ptr<const ConsoleToken>) {
    return []() -> asio::awaitable<void> { co_return; }();
  });
  std::vector<std::future<std::expected<std::string, proto::Problem>>> calls;
  // The async policy gives each call its own thread; deferred calls would run one after another in
  // get and never compete to start the listener.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return listener.console_url(); }));
  std::set<std::string> addresses;
  for (auto& c : calls) {
    auto r = tessary::testing::get_within(c, 20s, "a console_url call");
    ASSERT_TRUE(r);
    addresses.insert(*r);
  }
  // The address contains both port and token, so a single entry in the set means that all eight
  // calls got the same listener and the same token.
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_TRUE(std::regex_match(*addresses.begin(), std::regex(R"(ws://127\.0\.0\.1:\d+/[0-9a-f]{32})")));
  EXPECT_EQ(listener.console_url().value(), *addresses.begin());
}

TEST(ConsoleListener, AFailedBindAnswersFailedWithTheSystemTextAndTheNextCallStartsAfresh) {
  // This socket binds to port 0, so the kernel picks a free port, which getsockname reads back
  // below. It stays open until the end of the test, so that port remains occupied.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t busy = ntohs(a.sin_port);

  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  std::atomic<int> attempts{0};
  ListenerOptions opts;
  // The first start is given the occupied port; later ones get 0, which lets the kernel choose.
  opts.port = [&] { return attempts++ == 0 ? busy : std::uint16_t{0}; };
  ConsoleListener listener(
      runtime.executor(), [](asio::ip::tcp::socket, std::shared_ptr<const ConsoleToken>) -> asio::awaitable<void> {
        co_return;
      },
      opts);
  auto first = listener.console_url();
  ASSERT_FALSE(first);
  // 98 is EADDRINUSE on Linux, so the expected text holds only there.
  EXPECT_EQ(first.error(), proto::Problem::failed("Address already in use (98)"));
  auto second = listener.console_url();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->find(":" + std::to_string(busy) + "/"), std::string::npos);
  // One port request per start: the failed start was not remembered as the answer, and the second
  // call made a new attempt.
  EXPECT_EQ(attempts, 2);
  ::close(taken);
}

TEST(ConsoleListener, AcceptFailureUnderTheFdLimitIsLoggedAndTheLoopAcceptsAgain) {
  rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
  std::promise<void> accepted;
  auto done = accepted.get_future();
  std::atomic<bool> once{false};
  ConsoleListener listener(runtime.executor(), [&](asio::ip::tcp::socket, std::shared_ptr<const ConsoleToken>) {
    // A promise may be set only once, and a second set_value would throw, so the flag lets only
    // the first connection through.
    if (!once.exchange(true)) accepted.set_value();
    // The outer lambda is a plain function, so the promise is set as soon as the listener calls
    // it. The inner one is the coroutine and must capture nothing: its closure is gone at the end
    // of this statement, before the coroutine body runs.
    return []() -> asio::awaitable<void> { co_return; }();
  });
  auto url = listener.console_url();
  ASSERT_TRUE(url);
  // stoi stops at the slash after the port, so the token that follows does no harm.
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
  LogCapture log;
  // The client's socket exists before the limit drops, so the only descriptor missing is the
  // one accept needs.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // dup returns the lowest free descriptor number. If that is 12, then 0 to 11 are all in use, and
  // a limit of 12 leaves no number for accept to take.
  int highest = ::dup(0);
  ::close(highest);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again.
  low.rlim_cur = static_cast<rlim_t>(highest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // This succeeds although accept cannot: the kernel completes the connection in the listen
  // backlog, and the client needs no new descriptor.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bounded wait for the warn line, then room again.
  for (int i = 0; i < 6000 && log.text().find("accepting a console connection failed") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // The limit goes back up before the log is checked, since the retried accept needs a descriptor.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_NE(log.text().find("accepting a console connection failed: Too many open files (24)"), std::string::npos)
      << log.text();
  // No second client connects, so the handler can only be reached by the loop accepting the
  // connection that was left waiting in the backlog.
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  ::close(client);
}

}  // namespace
}  // namespace tessary::app::console
