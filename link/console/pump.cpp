#include "link/console/pump.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/rt/timeout.h"

namespace tessary::link {
namespace {

constexpr std::string_view kPumpLog = "tessary_link::console";

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Closes the socket as soon as `activity` ends, however it ends. Cancelling the other
// activities is not enough to stop them: a composed WebSocket read that is between two steps
// of its own (say, handling a pong) when the cancellation comes misses it and reads on, and the
// session would wait for it. A closed socket ends every read and write at once.
template <class T>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the session loop awaits it while its caller holds the socket
asio::awaitable<T> closing_when_done(ConsoleSocket& socket, asio::awaitable<T> activity) {
  struct Closer {
    ConsoleSocket& socket;
    ~Closer() { socket.close(); }
  } closer{socket};
  co_return co_await std::move(activity);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by console_session, whose caller holds the socket, the inbound side and the queue
asio::awaitable<Status> read_messages(ConsoleSocket& socket, ConsoleInbound& inbound, ConsoleQueue& q) {
  // Requests already buffered are handled back to back, each queueing its reply: while the queue
  // is nearly full the next request waits for the writer, so a console that sends many calls at
  // once is slowed down, not ended as one that doesn't read. The room kept covers the few
  // messages one request may queue.
  const std::size_t cap = q.items.capacity();
  const std::size_t resume_below = cap > 16 ? cap - cap / 16 : cap;
  for (;;) {
    if (q.items.size() >= resume_below) co_await q.items.wait_below(resume_below);
    ConsoleRead r = co_await socket.read();
    switch (r.kind) {
      case ConsoleRead::Kind::Text: inbound.on_text(r.bytes); break;
      case ConsoleRead::Kind::Binary:
        dispatch_console_binary({reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size()}, inbound);
        break;
      case ConsoleRead::Kind::Closed: co_return Status{};
      case ConsoleRead::Kind::Failed:
        TLOG_DEBUG(kPumpLog, "receiving from the console failed: {}", r.bytes);
        co_return Status{};
    }
  }
}

// The silence limit counts from the last frame of any kind, so it is watched beside the reads
// instead of bounding each one.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by console_session, whose caller holds the socket, the inbound side and the queue
asio::awaitable<Status> watch_silence(ConsoleSocket& socket, std::chrono::steady_clock::duration limit) {
  for (;;) {
    auto deadline = socket.last_activity() + limit;
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(std::string(kConsoleSilent));
    co_await sleep_until(deadline);
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by console_session, whose caller holds the socket, the inbound side and the queue
asio::awaitable<Status> reader(ConsoleSocket& socket, ConsoleInbound& inbound, ConsoleQueue& q,
                               std::chrono::steady_clock::duration silence) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (closing_when_done(socket, read_messages(socket, inbound, q)) ||
                     closing_when_done(socket, watch_silence(socket, silence)));
  co_return std::visit([](Status s) { return s; }, std::move(r));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by console_session, whose caller holds the socket, the inbound side and the queue
asio::awaitable<Status> writer(ConsoleSocket& socket, ConsoleQueue& q, std::chrono::steady_clock::duration every) {
  // The first ping goes at once; ticks missed during a long send are taken one after another.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick += every;
      if (auto s = co_await socket.ping(); !s) {
        TLOG_DEBUG(kPumpLog, "sending to the console failed: {}", s.error().to_string());
        co_return Status{};
      }
      continue;
    }
    // A waiting item is taken at once: the timed wait costs a timer per item, most of the
    // writer's time when records are small.
    std::optional<ConsoleEntry> ready = q.items.try_recv();
    if (!ready) {
      auto got = co_await rt::with_timeout(next_tick - now, q.items.recv());
      if (!got) continue;             // a tick
      if (!*got) co_return Status{};  // closed and empty: every sending handle is gone
      ready = std::move(*got);
    }
    ConsoleEntry entry = std::move(*ready);
    auto s = co_await socket.write(entry.out);
    // The permits go back once the bytes are written (or given up), not when they were taken.
    entry.permits.release();
    if (!s) {
      TLOG_DEBUG(kPumpLog, "sending to the console failed: {}", s.error().to_string());
      co_return Status{};
    }
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited by console_session, whose caller holds the socket, the inbound side and the queue
asio::awaitable<Status> overflow_watch(ConsoleQueue& q) {
  co_await q.overflow.wait();
  co_return fail(std::string(kConsoleNotReceiving));
}

}  // namespace

std::optional<MicFrame> parse_mic_frame(std::span<const std::uint8_t> msg) {
  if (msg.size() <= 4 || msg[0] != 2) return std::nullopt;
  return MicFrame{u32_at(msg, 1), msg.subspan(5)};
}

std::optional<UploadFrame> parse_upload_frame(std::span<const std::uint8_t> msg) {
  if (msg.size() <= 8 || msg[0] != 3) return std::nullopt;
  return UploadFrame{u32_at(msg, 1), u32_at(msg, 5), msg.subspan(9)};
}

void dispatch_console_binary(std::span<const std::uint8_t> msg, ConsoleInbound& in) {
  if (msg.size() == 9 && msg[0] == 1) return in.on_video_ack(u32_at(msg, 1), u32_at(msg, 5));
  if (auto m = parse_mic_frame(msg)) return in.on_mic(m->sid, m->record);
  if (auto u = parse_upload_frame(msg)) return in.on_upload(u->sid, u->file, u->chunk);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller holds the socket, the inbound side and the queue until the session has returned
asio::awaitable<Status> console_session(ConsoleSocket& socket, ConsoleInbound& inbound, ConsoleQueueRx& queue,
                                        ConsoleTimers timers) {
  using namespace asio::experimental::awaitable_operators;
  // Asio starts the three in order and resumes whichever is ready; the first to finish
  // cancels the other two.
  auto r = co_await (closing_when_done(socket, reader(socket, inbound, queue.queue(), timers.silence)) ||
                     closing_when_done(socket, writer(socket, queue.queue(), timers.ping)) ||
                     closing_when_done(socket, overflow_watch(queue.queue())));
  switch (r.index()) {
    case 0: co_return std::get<0>(std::move(r));
    case 1: co_return Status{};
    default: co_return std::get<2>(std::move(r));
  }
}

}  // namespace tessary::link
