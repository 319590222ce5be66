// Everything that touches Boost.Beast: the console's handshake and, once upgraded, its
// WebSocket stream as the session loop's socket.
#include <atomic>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/console/handshake.h"
#include "base/log.h"
#include "link/console/pump.h"

namespace tessary::app::console {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct ConsoleWs {
  explicit ConsoleWs(beast::tcp_stream s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
};

void ConsoleWsDeleter::operator()(ConsoleWs* ws) const noexcept { delete ws; }

namespace {

constexpr std::string_view kWebsocketLog = "tessary_lib::console";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
constexpr std::size_t kBufferBytes = 128 * 1024;

using Request = http::request<http::empty_body>;

// The check on a parsed request; a refusal is logged here, without saying which rule failed.
UpgradeVerdict judge(const Request& req, const ConsoleToken& token, std::uint16_t port) {
  if (!websocket::is_upgrade(req)) return UpgradeVerdict::NotUpgrade;
  auto it = req.find(http::field::origin);
  std::optional<std::string_view> origin;
  if (it != req.end()) origin = std::string_view(it->value().data(), it->value().size());
  std::string_view target(req.target().data(), req.target().size());
  if (console_request_allowed(target, origin, token, port)) return UpgradeVerdict::Accepted;
  TLOG_WARN(kWebsocketLog, "rejected a console connection", log::field("origin", origin_log_form(origin)));
  return UpgradeVerdict::Refused;
}

void configure(websocket::stream<beast::tcp_stream>& ws) {
  // The silence limit and the pings belong to the session loop, not to the library.
  ws.set_option(websocket::stream_base::timeout{beast::websocket::stream_base::none(),
                                                beast::websocket::stream_base::none(), false});
  ws.read_message_max(kMaxConsoleMessage);
  ws.write_buffer_bytes(kBufferBytes);
  // One frame per message: the writer flushes every item as it is sent.
  ws.auto_fragment(false);
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  pmd.client_enable = false;
  ws.set_option(pmd);
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the connection, which holds the token
asio::awaitable<ConsoleWsPtr> console_handshake(tcp::socket socket, const ConsoleToken& token,
                                                std::chrono::steady_clock::duration limit) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) co_return nullptr;
  beast::tcp_stream stream(std::move(socket));
  // One expiry covers reading the request, the check and the answer.
  stream.expires_after(limit);
  beast::flat_buffer buffer(kBufferBytes);
  http::request_parser<http::empty_body> parser;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  co_await http::async_read(stream, buffer, parser, tok);
  if (ec) co_return nullptr;
  Request req = parser.release();
  switch (judge(req, token, local.port())) {
    case UpgradeVerdict::Accepted: break;
    case UpgradeVerdict::Refused:
      co_await asio::async_write(stream, asio::buffer(kForbidden.data(), kForbidden.size()), tok);
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return nullptr;
    default: co_return nullptr;
  }
  ConsoleWsPtr ws(new ConsoleWs(std::move(stream)));
  configure(ws->ws);
  co_await ws->ws.async_accept(req, tok);
  if (ec) co_return nullptr;
  beast::get_lowest_layer(ws->ws).expires_never();
  co_return ws;
}

namespace {

// The upgraded WebSocket as the session loop sees it.
class BeastConsoleSocket final : public link::ConsoleSocket {
 public:
  explicit BeastConsoleSocket(ConsoleWsPtr ws) : ws_(std::move(ws)), last_(std::chrono::steady_clock::now()) {
    // Beast completes no read for control frames: they count as activity here.
    ws_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_ = std::chrono::steady_clock::now();
      if (kind == websocket::frame_type::close) peer_closing_ = true;
    });
  }

  asio::awaitable<link::ConsoleRead> read() override {
    beast::error_code ec;
    buffer_.clear();
    co_await ws_->ws.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    last_ = std::chrono::steady_clock::now();
    using K = link::ConsoleRead::Kind;
    // An orderly end, or the session's own cancel or close of this read. A reset or an abort
    // by the peer's side is a failed read and gets reported as one.
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == asio::error::operation_aborted)
      co_return link::ConsoleRead{K::Closed, {}};
    if (ec) {
      error_ = ec.message();
      co_return link::ConsoleRead{K::Failed, error_};
    }
    auto data = buffer_.cdata();
    co_return link::ConsoleRead{ws_->ws.got_text() ? K::Text : K::Binary,
                                std::string_view(static_cast<const char*>(data.data()), data.size())};
  }

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the session loop's writer awaits each write in place and holds the item until it returns
  asio::awaitable<Status> write(const link::ConsoleOut& out) override {
    if (peer_closing_) co_return co_await await_close();
    beast::error_code ec;
    ws_->ws.text(out.kind == link::ConsoleOut::Kind::Text);
    co_await ws_->ws.async_write(asio::buffer(out.bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }

  asio::awaitable<Status> ping() override {
    if (peer_closing_) co_return co_await await_close();
    beast::error_code ec;
    co_await ws_->ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }

  std::chrono::steady_clock::time_point last_activity() const override { return last_; }

  // Once the console's close has come, the read that took it answers it, which needs the stream
  // between two writes: a writer that went on sending what is queued could hold it off for as
  // long as there is media, and the console would wait for the answer to its close. So nothing
  // more is written; the session ends when that read returns, or after a bound if it doesn't.
  asio::awaitable<Status> await_close() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
    beast::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return fail("the console's close was never answered");
  }

  void close() override {
    // The TCP socket itself: Beast completes its pending operations with an error, and the
    // stream refuses new ones.
    beast::get_lowest_layer(ws_->ws).close();
  }

 private:
  ConsoleWsPtr ws_;
  beast::flat_buffer buffer_;  // the last message read, until the next read
  std::string error_;
  std::chrono::steady_clock::time_point last_;
  std::atomic<bool> peer_closing_{false};  // the console's close frame has been read
};

}  // namespace

std::unique_ptr<link::ConsoleSocket> console_socket(ConsoleWsPtr ws) {
  return std::make_unique<BeastConsoleSocket>(std::move(ws));
}

UpgradeVerdict judge_upgrade_bytes(std::string_view bytes, const ConsoleToken& token, std::uint16_t listener_port) {
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) return UpgradeVerdict::Incomplete;
    if (ec) return UpgradeVerdict::Malformed;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) return UpgradeVerdict::Incomplete;
  return judge(parser.get(), token, listener_port);
}

}  // namespace tessary::app::console
