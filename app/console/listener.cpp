/*
 * Opens a loopback TCP listener when the console's address is first asked for and hands accepted
 * connections to a handler, each in its own task. console_url drives the sequence under the mutex:
 * start makes the bound socket, the token and the address, the descriptor then moves into an asio
 * acceptor, and accept_loop takes over. The loop and its connections share one task set, so a
 * single abort reaches both.
 */
#include "app/console/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"

namespace tessary::app::console {

namespace {

constexpr std::string_view kListenerLog = "tessary_lib::console";
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Closes the descriptor on each early error return in start; release leaves -1 behind, so the
// destructor then does nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Accepts with accept4 (asio's accept would leave the descriptor inheritable by children).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the spawning closure owns the acceptor for the loop's life
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const ConsoleToken> token,
                                  ConnectionHandler handler, std::shared_ptr<rt::TaskSet> tasks) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Cancelling the wait is what ends the loop. Other errors fall through to the warning and the
    // pause, then the wait is tried again.
    if (ec == asio::error::operation_aborted) co_return;
    Error failure;
    if (!ec) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // Readiness is only a hint: the client may have gone before accept4 runs, and the
      // non-blocking listener then returns EAGAIN instead of hanging. These cases go straight back
      // to waiting, with no warning.
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0) {
        failure = Error::os_code(errno);
      } else {
        asio::ip::tcp::socket socket(ex);
        socket.assign(asio::ip::tcp::v4(), fd, ec);
        // The socket object owns the descriptor only once assign succeeds; after a failure it
        // still has to be closed by hand.
        if (!ec) {
          tasks->spawn([handler, socket = std::move(socket), token]() mutable {
            return handler(std::move(socket), token);
          }, "console connection");
          continue;
        }
        ::close(fd);
        failure = Error(ec.message());
      }
    } else {
      failure = Error(ec.message());
    }
    TLOG_WARN(kListenerLog, "accepting a console connection failed: {}", failure.to_string());
    // A failure such as running out of descriptors leaves the connection queued and the listener
    // readable, so retrying at once would spin and flood the log.
    co_await pause(kAcceptPause);
  }
}

}  // namespace

ConsoleListener::ConsoleListener(asio::any_io_executor ex, ConnectionHandler handler, ListenerOptions opts)
    : ex_(std::move(ex)), handler_(std::move(handler)), opts_(std::move(opts)), tasks_(std::make_shared<rt::TaskSet>(ex_)) {}

// The accept loop's closure holds its own reference to the task set, so dropping tasks_ alone
// would not stop the loop.
ConsoleListener::~ConsoleListener() { tasks_->abort_all(); }

Result<ConsoleListener::Started> ConsoleListener::start() {
  Fd sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return std::unexpected(Error::os_code(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(opts_.port());
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(Error::os_code(errno));
  if (::listen(sock.fd, 128) != 0) return std::unexpected(Error::os_code(errno));
  auto token = ConsoleToken::generate();
  if (!token) return std::unexpected(token.error());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // With port 0 the kernel picks the port at bind, so the real one has to be read back before the
  // address can be built.
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return std::unexpected(Error::os_code(errno));
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
  std::string address = fmt::format("ws://{}:{}/{}", ip, ntohs(local.sin_port), token->text());
  // From here the caller owns the bare descriptor and must close it or give it to an acceptor.
  return Started{sock.release(), std::move(address), std::make_shared<const ConsoleToken>(*token)};
}

std::expected<std::string, proto::Problem> ConsoleListener::console_url() {
  std::lock_guard lock(mu_);
  if (address_) return *address_;
  auto started = start();
  if (!started) return std::unexpected(proto::Problem::failed(started.error().to_string()));
  // Registering with the reactor is the last step that can fail.
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ex_);
  boost::system::error_code ec;
  acceptor->assign(asio::ip::tcp::v4(), started->fd, ec);
  if (ec) {
    ::close(started->fd);
    return std::unexpected(proto::Problem::failed(ec.message()));
  }
  tasks_->spawn(
      // The acceptor lives in this closure, which the task set keeps until the loop ends.
      [acceptor = std::move(acceptor), token = started->token, handler = handler_, tasks = tasks_]() {
        return accept_loop(*acceptor, token, handler, tasks);  // NOLINT: the closure outlives the loop
      },
      "console accept loop");
  // Set only after the loop is spawned, because a stored address makes later calls return early
  // without starting anything.
  address_ = started->address;
  return *address_;
}

}  // namespace tessary::app::console
