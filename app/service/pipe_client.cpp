#include "app/service/pipe_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/service/pipe_stream.h"
#include "base/log.h"
#include "base/rt/pause.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"

namespace tessary::app::service {

namespace {

enum class Open : std::uint8_t { Ok, Busy, Failed };

// Only a socket in root's own directory, served by root, is the agent's: anything else there is
// somebody else's and never gets a byte.
Open open_pipe(const std::string& run_dir, const std::string& path, int& out) {
  auto squatted = [&] {
    TLOG_WARN(kPipeLog, "{} isn't served by Tessary, ignoring it", path);
    return Open::Failed;
  };
  if (auto s = check_run_dir(run_dir); !s) {
    if (s.error().os_errno() == ENOENT) return Open::Failed;  // no service has made it yet
    return squatted();
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Open::Failed;
  if (!S_ISSOCK(st.st_mode)) return squatted();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Open::Failed;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Open::Failed;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return e == EAGAIN ? Open::Busy : Open::Failed;
  }
  auto uid = peer_uid(fd);
  if (!uid || *uid != 0) {
    ::close(fd);
    return squatted();
  }
  out = fd;
  return Open::Ok;
}

// One connection: requests out as they come, status lines in. Ends cleanly at the end of the
// stream or when the request channel closes; any bad line ends it with an error.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by the client loop, which owns the socket, the status, the channel and the flag
asio::awaitable<Status> serve(PipeSocket& sock, state::HostShared& status, rt::Channel<ToAgent>& requests, bool& seen_status) {
  LineSplitter lines;
  std::vector<char> buf(8192);
  rt::Select sel;
  auto ev_request = sel.add_receiver(requests);
  auto ev_read = sel.add<PipeRead>([&] { return read_some(sock, buf); });
  for (;;) {
    std::size_t i = co_await sel.next();
    if (i == ev_request) {
      auto r = sel.take<std::optional<ToAgent>>(ev_request);
      if (!r) co_return Status{};
      std::string line = write_to_agent(*r);
      if (auto w = co_await write_line(sock, line); !w) co_return w;
      continue;
    }
    bool ended = false;
    auto got = take_lines(lines, sel.take<PipeRead>(ev_read), buf, ended);
    if (!got) co_return std::unexpected(got.error());
    for (const auto& line : *got) {
      auto st = read_agent_status(line);
      if (!st) co_return fail(proto::json_error_text(st.error()));
      // Every line wakes the readers, also one that changes nothing.
      status.modify([&](state::StatusView& v) {
        v.host = std::move(st->host);
        v.service = state::ServiceLink{true, true, false, st->autostart};
        return true;
      });
      seen_status = true;
    }
    if (ended) co_return Status{};
  }
}

}  // namespace

asio::awaitable<void> pipe_client(state::HostShared status, std::shared_ptr<rt::Channel<ToAgent>> requests,
                                  PipeClientOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  const std::string path = pipe_path(opts.run_dir, opts.session_id);
  bool seen_status = false;
  for (;;) {
    int fd = -1;
    Open o = open_pipe(opts.run_dir, path, fd);
    if (o == Open::Busy) {
      co_await rt::pause(opts.busy_pause);
      continue;
    }
    if (o == Open::Ok) {
      PipeSocket sock(ex, asio::local::stream_protocol(), fd);
      Status s = co_await serve(sock, status, *requests, seen_status);
      if (!s) TLOG_DEBUG(kPipeLog, "lost the connection to the host: {}", s.error().to_string());
      status.modify([](state::StatusView& v) {
        v.host = state::HostStatus{};
        if (v.service) v.service->connected = false;
        return true;
      });
    }
    // Nobody to take them: what the user asked for meanwhile is dropped.
    while (requests->try_recv()) {
    }
    auto probe = co_await rt::blocking([&opts] { return opts.probe(); });
    ServiceProbe p = probe ? *probe : ServiceProbe{HostServiceState::Running, opts.session_id};
    if (seen_status && (p.state == HostServiceState::Missing || p.state == HostServiceState::Stopped)) {
      TLOG_INFO(kPipeLog, "the Tessary service stopped", log::field("state", service_state_name(p.state)));
      requests->close();
      opts.exit_application();
      co_return;
    }
    status.modify([&](state::StatusView& v) {
      if (!v.service) return false;
      bool running = p.state == HostServiceState::Starting || p.state == HostServiceState::Running;
      // No session at the console is somebody else's too: the host isn't this session's.
      bool other = p.console_session != std::optional<std::uint32_t>(opts.session_id);
      bool changed = v.service->running != running || v.service->other_session != other;
      v.service->running = running;
      v.service->other_session = other;
      return changed;
    });
    co_await rt::pause(opts.retry_pause);
  }
}

}  // namespace tessary::app::service
