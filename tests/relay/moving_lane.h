#pragma once
// An honest session that keeps moving beside whatever a test or benchmark throws at the relay, and
// the paced lane it moves, for sessions a test or benchmark holds itself.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/rt/timeout.h"
#include "link/session/lanes.h"
#include "tests/relay/session_pair.h"

namespace tessary::testing {

// How fast a lane's host writes: `chunk` bytes every `every`.
struct Pace {
  std::size_t chunk = 32 << 10;
  std::chrono::milliseconds every{16};
};

// A lane that the host of a granted session writes at a steady pace and its controller reads to
// the end, over connections its owner holds.
class PacedLane {
 public:
  // Throws when the lane can't be opened or doesn't arrive.
  PacedLane(Io& io, link::quic::Connection& host, link::quic::Connection& controller, std::uint64_t session,
            Pace pace = {})
      : state_(std::make_shared<State>()) {
    auto lane = io.run(link::open_lane(host, session, link::LaneKind::Video));
    if (!lane) throw std::runtime_error("no lane");
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto in = io.run([&]() -> boost::asio::awaitable<std::optional<link::IncomingLane>> {
      auto s = co_await rt::with_timeout(std::chrono::seconds(10), controller.accept_uni());
      if (!s || !*s) co_return std::nullopt;
      co_return co_await link::read_lane_header(std::move(**s));
    }());
    if (!in) throw std::runtime_error("the lane didn't arrive");
    boost::asio::co_spawn(boost::asio::make_strand(io.ex()),
                          write(state_, std::shared_ptr<link::quic::SendStream>(std::move(*lane)), pace),
                          boost::asio::detached);
    boost::asio::co_spawn(boost::asio::make_strand(io.ex()),
                          read(state_, std::shared_ptr<link::quic::RecvStream>(std::move(in->stream))),
                          boost::asio::detached);
  }
  ~PacedLane() { stop(); }
  PacedLane(const PacedLane&) = delete;
  PacedLane& operator=(const PacedLane&) = delete;

  std::uint64_t received() const { return state_->received; }
  // The controller read its end, a reset or a failure.
  bool ended() const { return state_->ended; }
  // Waits until `more` bytes have arrived beyond what had then; false when they didn't within 60 s.
  bool moves(std::uint64_t more) const {
    const std::uint64_t until = state_->received + more;
    for (int i = 0; i < 6000 && state_->received < until && !state_->ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return state_->received >= until;
  }
  // The host writes no more and finishes the lane.
  void stop() { state_->stop = true; }
  // Finishes the lane; true when the controller got every byte written and the lane's end.
  bool finish() {
    stop();
    for (int i = 0; i < 6000 && !state_->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return state_->finished && state_->received == state_->written;
  }

 private:
  struct State {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> finished{false};  // ended with the lane's end, not a reset or failure
  };

  static boost::asio::awaitable<void> write(std::shared_ptr<State> st, std::shared_ptr<link::quic::SendStream> lane,
                                            Pace pace) {
    std::vector<std::uint8_t> chunk(pace.chunk, 0x3c);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!st->stop) {
      auto w = co_await rt::with_timeout(std::chrono::seconds(60), lane->write(chunk));
      if (!w || !*w) co_return;
      st->written += chunk.size();
      timer.expires_after(pace.every);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    (void)lane->finish();
    (void)co_await rt::with_timeout(std::chrono::seconds(60), lane->wait_acked());
  }

  static boost::asio::awaitable<void> read(std::shared_ptr<State> st, std::shared_ptr<link::quic::RecvStream> lane) {
    std::vector<std::uint8_t> buf(64 << 10);
    for (;;) {
      auto n = co_await lane->read_some(buf);
      if (!n || *n == 0) {
        st->finished = n && *n == 0;
        break;
      }
      st->received += *n;
    }
    st->ended = true;
  }

  std::shared_ptr<State> state_;
};

// One honest session that keeps moving: its host writes a video lane at a steady pace (32 KiB
// every 16 ms, about 2 MB/s) and its controller reads it all.
class MovingLane {
 public:
  MovingLane(Io& io, RelayProcess& relay)
      : pair_(session_pair(io, relay, "honest")),
        lane_(io, pair_.host.conn(), pair_.controller.conn(), pair_.session) {}
  ~MovingLane() {
    lane_.stop();
    pair_.host.conn().close(0, "");
    pair_.controller.conn().close(0, "");
  }

  std::uint64_t received() const { return lane_.received(); }
  // Waits until `more` bytes have arrived beyond what had then; false when they didn't within 60 s.
  bool moves(std::uint64_t more) const { return lane_.moves(more); }
  // Finishes the lane; true when the controller got every byte written and the lane's end.
  bool finish() { return lane_.finish(); }

 private:
  SessionPair pair_;
  PacedLane lane_;
};

}  // namespace tessary::testing
