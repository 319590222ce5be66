#include "app/service/pipe_server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/service/pipe_protocol.h"
#include "app/service/pipe_socket.h"
#include "app/service/pipe_stream.h"
#include "base/log.h"
#include "base/rt/pause.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/tasks.h"

namespace tessary::app::service {

namespace {

using namespace std::chrono_literals;

struct Shared {
  PipeServerInputs in;
  std::atomic<std::size_t> connections{0};
};

// A request's job on the blocking pool: true when it succeeded, else its failure logged.
// (Jobs are named locals: gcc 12 destroys a non-trivial temporary in a co_await twice.)
template <class F>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by apply(), whose frame holds the job
asio::awaitable<bool> job(F& fn, std::string_view what) {
  auto r = co_await rt::blocking(std::move(fn));
  if (!r) TLOG_WARN(kPipeLog, "can't {}: {}", what, r.error().to_string());
  co_return r.has_value();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by serve(), which holds the shared state and the request
asio::awaitable<void> apply(Shared& sh, ToAgent& request) {
  auto& a = sh.in.actions;
  TLOG_DEBUG(kPipeLog, "request from the tray", log::field("type", to_agent_name(request)));
  if (std::holds_alternative<ToAgent::KickAll>(request.v)) {
    a.command(link::host::HostCommand::KickAll);
  } else if (std::holds_alternative<ToAgent::NewCode>(request.v)) {
    a.command(link::host::HostCommand::NewCode);
  } else if (auto* s = std::get_if<ToAgent::SetAutostart>(&request.v)) {
    bool on = s->on;
    auto fn = [&a, on] { return a.set_autostart(on); };
    if (co_await job(fn, "change autostart")) {
      TLOG_INFO(kPipeLog, "autostart changed", log::field("on", on));
      // Every connection hears of it, this one too, also when the value stays.
      sh.in.autostart->set(on);
    }
  } else if (auto* d = std::get_if<ToAgent::SaveDevices>(&request.v)) {
    const auto* list = &d->devices;
    auto fn = [&a, list] { return a.save_devices(*list); };
    if (co_await job(fn, "save the devices")) TLOG_DEBUG(kPipeLog, "saved the devices", log::field("n", list->size()));
  } else if (std::holds_alternative<ToAgent::NewPairingCode>(request.v)) {
    auto fn = [&a] { a.new_pairing_code(); };
    (void)co_await rt::blocking(std::move(fn));
  } else if (std::holds_alternative<ToAgent::ForgetPaired>(request.v)) {
    auto fn = [&a] { a.forget_paired(); };
    (void)co_await rt::blocking(std::move(fn));
  } else if (auto* an = std::get_if<ToAgent::Answer>(&request.v)) {
    a.answer(an->session_id, an->allow);
  } else if (auto* k = std::get_if<ToAgent::SaveControllerKey>(&request.v)) {
    const auto* key = &k->key;
    auto fn = [&a, key] { return a.save_controller_key(*key); };
    if (co_await job(fn, "save the console identity")) TLOG_DEBUG(kPipeLog, "saved a console identity");
  }
}

// One tray: its status lines as the status changes, its requests one at a time in order.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited in place by pipe_connection(), which owns the socket and holds the shared state
asio::awaitable<Status> serve(PipeSocket& sock, Shared& sh) {
  auto& in = sh.in;
  LineSplitter lines;
  std::vector<char> buf(8192);
  std::string last;  // the status line most recently written
  auto status_rx = in.status.subscribe();
  std::uint64_t autostart_seen = 0;

  rt::Select sel;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the Select keeps the closure, and its waits end inside next(), in this frame
  auto ev_status = sel.add<bool>([&]() -> asio::awaitable<bool> {
    co_await status_rx.changed();
    co_return true;
  });
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the Select keeps the closure, and its waits end inside next(), in this frame
  auto ev_autostart = sel.add<std::uint64_t>([&]() -> asio::awaitable<std::uint64_t> {
    co_return (co_await in.autostart->changed(autostart_seen)).version;
  });
  auto ev_read = sel.add<PipeRead>([&] { return read_some(sock, buf); });

  for (;;) {
    // Status step: one consistent copy, written only when it differs from the last line.
    status_rx = in.status.subscribe();
    AgentStatus st;
    st.host = in.status.read([](const state::StatusView& v) { return v.host; });
    auto a = in.autostart->snapshot();
    autostart_seen = a.version;
    st.autostart = a.value;
    std::string line = write_agent_status(st);
    if (line != last) {
      if (auto w = co_await write_line(sock, line); !w) co_return w;
      last = std::move(line);
    }

    std::size_t i = co_await sel.next();
    if (i == ev_status) {
      sel.take<bool>(i);
      continue;
    }
    if (i == ev_autostart) {
      sel.take<std::uint64_t>(i);
      continue;
    }
    bool ended = false;
    auto got = take_lines(lines, sel.take<PipeRead>(ev_read), buf, ended);
    if (!got) co_return std::unexpected(got.error());
    for (const auto& line : *got) {
      auto request = read_to_agent(line);
      if (!request) {
        TLOG_WARN(kPipeLog, "invalid message from the tray: {}", proto::json_error_text(request.error()));
        continue;
      }
      ToAgent req = std::move(*request);
      co_await apply(sh, req);
    }
    if (ended) co_return Status{};
  }
}

asio::awaitable<void> pipe_connection(PipeSocket sock, std::shared_ptr<Shared> sh) {
  Status s = co_await serve(sock, *sh);
  if (!s) TLOG_DEBUG(kPipeLog, "tray disconnected: {}", s.error().to_string());
  --sh->connections;
}

}  // namespace

asio::awaitable<void> pipe_server(int listener, PipeServerInputs in) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener, ec);
  if (ec) {
    ::close(listener);
    TLOG_WARN(kPipeLog, "the tray can't reach the host: {}", ec.message());
    co_return;
  }
  auto sh = std::make_shared<Shared>();
  sh->in = std::move(in);
  rt::TaskSet connections(ex);
  TLOG_INFO(kPipeLog, "listening on {}", acceptor.local_endpoint(ec).path());
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted) co_return;
    if (aec) {
      TLOG_WARN(kPipeLog, "pipe connect failed: {}", aec.message());
      co_await rt::pause(200ms);
      continue;
    }
    auto uid = peer_uid(sock.native_handle());
    if (!uid || (*uid != 0 && *uid != sh->in.session_uid)) {
      TLOG_WARN(kPipeLog, "rejected a tray from another session",
                log::field("client_uid", uid ? static_cast<std::int64_t>(*uid) : std::int64_t{-1}));
      continue;  // closed without a byte
    }
    if (sh->connections.load() >= kMaxPipeConnections) {
      TLOG_WARN(kPipeLog, "turned a tray away: {} are connected already", kMaxPipeConnections);
      continue;
    }
    ++sh->connections;
    connections.spawn(pipe_connection(std::move(sock), sh), "pipe connection");
  }
}

}  // namespace tessary::app::service
