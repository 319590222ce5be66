#pragma once
// An honest session that keeps moving beside whatever a test or benchmark throws at the relay.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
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

// One honest session that keeps moving: its host writes a video lane at a steady pace (32 KiB
// every 16 ms, about 2 MB/s) and its controller reads it all.
class MovingLane {
 public:
  MovingLane(Io& io, RelayProcess& relay) : state_(std::make_shared<State>()) {
    pair_ = session_pair(io, relay, "honest");
    auto lane = io.run(link::open_lane(pair_.host.conn(), pair_.session, link::LaneKind::Video));
    if (!lane) throw std::runtime_error("no lane");
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): run at once: the closure outlives the blocking run
    auto in = io.run([&]() -> boost::asio::awaitable<std::optional<link::IncomingLane>> {
      auto s = co_await rt::with_timeout(std::chrono::seconds(10), pair_.controller.conn().accept_uni());
      if (!s || !*s) co_return std::nullopt;
      co_return co_await link::read_lane_header(std::move(**s));
    }());
    if (!in) throw std::runtime_error("the lane didn't arrive");
    boost::asio::co_spawn(boost::asio::make_strand(io.ex()),
                          write(state_, std::shared_ptr<link::quic::SendStream>(std::move(*lane))),
                          boost::asio::detached);
    boost::asio::co_spawn(boost::asio::make_strand(io.ex()),
                          read(state_, std::shared_ptr<link::quic::RecvStream>(std::move(in->stream))),
                          boost::asio::detached);
  }
  ~MovingLane() {
    state_->stop = true;
    pair_.host.conn().close(0, "");
    pair_.controller.conn().close(0, "");
  }

  std::uint64_t received() const { return state_->received; }
  // Waits until `more` bytes have arrived beyond what had then; false when they didn't within 60 s.
  bool moves(std::uint64_t more) const {
    const std::uint64_t until = state_->received + more;
    for (int i = 0; i < 6000 && state_->received < until && !state_->ended; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return state_->received >= until;
  }
  // Finishes the lane; true when the controller got every byte written and the lane's end.
  bool finish() {
    state_->stop = true;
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

  static boost::asio::awaitable<void> write(std::shared_ptr<State> st, std::shared_ptr<link::quic::SendStream> lane) {
    std::vector<std::uint8_t> chunk(32 << 10, 0x3c);
    boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
    while (!st->stop) {
      auto w = co_await rt::with_timeout(std::chrono::seconds(60), lane->write(chunk));
      if (!w || !*w) co_return;
      st->written += chunk.size();
      pace.expires_after(std::chrono::milliseconds(16));
      co_await pace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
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
  SessionPair pair_;
};

}  // namespace tessary::testing
