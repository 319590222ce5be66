#pragma once
// An office behind one address: its hosts and controllers hold sessions through the relay, each
// moving a paced lane, and each session broken is made again a second later as the program's
// clients do: the host registers again, the controller reconnects (signing in first when the
// office's technicians sign in) and asks for it. Each session is kept by a thread of its own,
// waiting on the office's runtime; the office counts whom the relay closed and why, and what
// each remake met.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/relay/io.h"
#include "tests/relay/moving_lane.h"
#include "tests/relay/raw_pair.h"
#include "tests/relay/relay_client.h"

namespace tessary::testing {

struct OfficeOptions {
  std::size_t sessions = 20;
  const char* address = "127.0.0.1";
  Pace pace{5000, std::chrono::milliseconds(50)};  // 100 KB/s a lane
  std::optional<SignIn> sign_in;                    // the technicians' sign-in, when they sign in
  std::chrono::milliseconds remake_after{1000};     // after a break, and after each refused remake
};

class Office {
 public:
  using Clock = std::chrono::steady_clock;
  using Reasons = std::map<std::string, std::size_t>;
  struct Tally {
    std::size_t breaks = 0;  // a session that broke again after its remake counts again
    Reasons closed;          // office connections the relay closed, by reason
    std::size_t remakes = 0;  // attempts to make a broken session again
    std::size_t refused = 0;  // of those, the ones that got no session
    Reasons refusals;         // why, by the side refused
  };

  Office(std::uint16_t port, OfficeOptions options) : options_(std::move(options)), port_(port) {
    endpoint_ = loopback_endpoint(io_.ex(), options_.address);
    if (!endpoint_) throw std::runtime_error(std::string("can't bind ") + options_.address);
    for (std::size_t i = 0; i < options_.sessions; ++i) threads_.emplace_back([this, i] { keep_session(i); });
  }
  ~Office() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    endpoint_->close();
  }
  Office(const Office&) = delete;
  Office& operator=(const Office&) = delete;

  // Waits (at most `limit`) until every session is up; false when they weren't.
  bool all_up(std::chrono::seconds limit) const {
    const auto until = Clock::now() + limit;
    while (up_ < options_.sessions && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return up_ >= options_.sessions;
  }
  std::size_t up() const { return up_; }
  // Bytes the controllers received, all sessions together.
  std::uint64_t received() const {
    std::lock_guard lock(mu_);
    std::uint64_t n = received_before_;
    for (const auto& l : lanes_) n += l->received();
    return n;
  }
  // Sessions that broke within [from, until], each counted once however often it broke.
  std::size_t broke_between(Clock::time_point from, Clock::time_point until) const {
    std::lock_guard lock(mu_);
    std::set<std::size_t> broke;
    for (const auto& [session, t] : broke_at_)
      if (t >= from && t <= until) broke.insert(session);
    return broke.size();
  }
  Tally tally() const {
    std::lock_guard lock(mu_);
    return tally_;
  }

 private:
  // One session after another, for as long as the office stays.
  void keep_session(std::size_t session) {
    bool broken_before = false;
    while (!stop_) {
      if (broken_before) {
        if (!pause(options_.remake_after)) return;
      }
      auto pair = pair_meets(io_, endpoint_, port_, options_.sign_in);
      if (!pair) {
        if (broken_before) {
          std::lock_guard lock(mu_);
          ++tally_.remakes;
          ++tally_.refused;
          ++tally_.refusals[pair.error()];
        } else if (!pause(options_.remake_after)) {
          return;
        }
        continue;
      }
      if (broken_before) {
        std::lock_guard lock(mu_);
        ++tally_.remakes;
      }
      broken_before = true;
      drain_from_now(io_, pair->host);
      drain_from_now(io_, pair->controller);
      // A pair is broken once either side is closed: the other leaves at once, not at the next
      // look of this thread, so that the relay counts the office's places as the clients hold them.
      boost::asio::co_spawn(io_.ex(), close_with(pair->host.conn, pair->controller.conn), boost::asio::detached);
      boost::asio::co_spawn(io_.ex(), close_with(pair->controller.conn, pair->host.conn), boost::asio::detached);
      std::shared_ptr<PacedLane> lane;
      try {
        lane = std::make_shared<PacedLane>(io_, *pair->host.conn, *pair->controller.conn, pair->session,
                                           options_.pace);
      } catch (const std::exception&) {
        // Broken before its lane moved: counted below as any other break.
      }
      if (lane) {
        std::lock_guard lock(mu_);
        lanes_.push_back(lane);
      }
      ++up_;
      auto closed = [&] {
        return pair->host.conn->close_reason() || pair->controller.conn->close_reason() || !lane || lane->ended();
      };
      while (!stop_ && !closed()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --up_;
      if (stop_) {
        pair->host.conn->close(0, "");
        pair->controller.conn->close(0, "");
        return;
      }
      {
        std::lock_guard lock(mu_);
        broke_at_.emplace_back(session, Clock::now());
        ++tally_.breaks;
        bool told = false;
        for (const auto* c : {&pair->host, &pair->controller})
          if (auto why = c->conn->close_reason(); why && why->remote) {
            ++tally_.closed[detail::said(*why)];
            told = true;
          }
        if (!told) ++tally_.closed[lane ? "the lane ended (no connection closed)" : "no lane"];
        if (lane) {
          received_before_ += lane->received();
          std::erase(lanes_, lane);
        }
      }
      pair->host.conn->close(0, "");
      pair->controller.conn->close(0, "");
    }
  }

  static boost::asio::awaitable<void> close_with(std::shared_ptr<link::quic::Connection> first,
                                                 std::shared_ptr<link::quic::Connection> then) {
    (void)co_await first->closed();
    then->close(0, "");
  }

  // Waits `d`; false when the office stops meanwhile.
  bool pause(std::chrono::milliseconds d) const {
    const auto until = Clock::now() + d;
    while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stop_;
  }

  OfficeOptions options_;
  std::uint16_t port_;
  Io io_{4};
  std::shared_ptr<link::quic::Endpoint> endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> up_{0};
  mutable std::mutex mu_;
  Tally tally_;
  std::vector<std::pair<std::size_t, Clock::time_point>> broke_at_;  // which session, when
  std::vector<std::shared_ptr<PacedLane>> lanes_;
  std::uint64_t received_before_ = 0;  // by the lanes of sessions that broke
  std::vector<std::thread> threads_;
};

}  // namespace tessary::testing
