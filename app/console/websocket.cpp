// Everything that touches Boost.Beast: the console's handshake and, once upgraded, its
// WebSocket stream.
#include <boost/asio/redirect_error.hpp>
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

constexpr std::string_view kLog = "tessary_lib::console";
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
  TLOG_WARN(kLog, "rejected a console connection", log::field("origin", origin_log_form(origin)));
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
