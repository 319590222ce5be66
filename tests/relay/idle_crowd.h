#pragma once
// A stranger's idle controllers spread over many loopback addresses: each says its hello, reads
// the relay's and asks nothing more, within every budget. They come all at once and may leave and
// come again (a crowd that comes and goes). They run on threads of their own, as they would on
// machines of their own.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/timeout.h"
#include "tests/relay/io.h"
#include "tests/relay/raw_pair.h"
#include "tests/relay/relay_client.h"

namespace tessary::testing {

// The n-th of a run of loopback addresses from 127.0.<third>.1 on, 250 to a third octet.
inline std::string loopback_address(std::size_t n, int third) {
  return "127.0." + std::to_string(third + static_cast<int>(n / 250)) + "." + std::to_string(1 + n % 250);
}

class IdleCrowd {
 public:
  // Reasons by count.
  using Reasons = std::map<std::string, std::size_t>;
  struct Arrival {
    std::size_t let_in = 0;  // the relay said its hello
    std::size_t refused = 0;
    Reasons refusals;
    double seconds = 0;  // from the first attempt until every one was answered
  };

  // `addresses` from 127.0.<third>.1 on.
  IdleCrowd(std::uint16_t port, std::size_t addresses, int third = 2) : st_(std::make_shared<State>()) {
    st_->port = port;
    for (std::size_t a = 0; a < addresses; ++a) {
      const std::string ip = loopback_address(a, third);
      auto e = loopback_endpoint(io_.ex(), ip.c_str());
      if (!e) throw std::runtime_error("can't bind " + ip);
      endpoints_.push_back(e);
    }
  }
  ~IdleCrowd() {
    leave();
    for (auto& e : endpoints_) e->close();
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  // Opens `connections` at once, spread evenly over the addresses, and waits until each was let
  // in or refused (each attempt is bounded: 15 s for the handshake, 30 s for the relay's hello).
  Arrival arrive(std::size_t connections) {
    {
      std::lock_guard lock(st_->mu);
      st_->arrival = {};
      st_->closed.clear();
    }
    st_->leaving = false;
    st_->answered = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < connections; ++i) {
      ++st_->running;
      boost::asio::co_spawn(boost::asio::make_strand(io_.ex()), client(st_, endpoints_[i % endpoints_.size()]),
                            boost::asio::detached);
    }
    while (st_->answered < connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(st_->mu);
    st_->arrival.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return st_->arrival;
  }

  // Closes every connection and waits (briefly bounded) until each is gone.
  void leave() {
    st_->leaving = true;
    {
      std::lock_guard lock(st_->mu);
      for (auto& c : st_->live)
        if (auto conn = c.lock()) conn->close(0, "");
      st_->live.clear();
    }
    for (int i = 0; i < 1000 && st_->running > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Let in and still open.
  std::size_t holding() const { return st_->holding; }
  // Those the relay closed after letting them in, since the last arrival, by reason.
  Reasons closed() const {
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

 private:
  struct State {
    std::uint16_t port = 0;
    std::atomic<bool> leaving{false};
    std::atomic<std::size_t> running{0}, answered{0}, holding{0};
    mutable std::mutex mu;
    Arrival arrival;
    Reasons closed;
    std::vector<std::weak_ptr<link::quic::Connection>> live;
  };

  static boost::asio::awaitable<void> client(std::shared_ptr<State> st, std::shared_ptr<link::quic::Endpoint> from) {
    auto c = co_await rt::with_timeout(std::chrono::seconds(15), raw_client_on(from, st->port, link::Role::Controller,
                                                                               "idle", link::relay_transport_config()));
    std::string refused;
    if (!c)
      refused = "no answer to the handshake";
    else if (!*c)
      refused = detail::handshake_refusal((*c).error());
    else if (!co_await server_hello(*(*c)->control.recv))
      refused = detail::refusal(**c, "no server hello");
    {
      std::lock_guard lock(st->mu);
      if (refused.empty()) {
        ++st->arrival.let_in;
        st->live.push_back((*c)->conn);
      } else {
        ++st->arrival.refused;
        ++st->arrival.refusals[refused];
      }
    }
    ++st->answered;
    if (refused.empty()) {
      ++st->holding;
      // The client (its control stream among it) stays until the relay closes it or it leaves.
      if (st->leaving) (*c)->conn->close(0, "");
      const auto why = co_await (*c)->conn->closed();
      --st->holding;
      if (why.remote) {
        std::lock_guard lock(st->mu);
        ++st->closed[detail::said(why)];
      }
    }
    --st->running;
  }

  Io io_{3};  // first: its threads run before the clients start and end after them
  std::shared_ptr<State> st_;
  std::vector<std::shared_ptr<link::quic::Endpoint>> endpoints_;
};

}  // namespace tessary::testing
