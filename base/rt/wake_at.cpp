#include "base/rt/wake_at.h"

#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace tessary::rt {

// What the timer wakes, shared with its handler (which may run after the WakeAt is gone).
struct WakeAt::Armed {
  std::mutex m;
  std::optional<detail::WakeRef> wake;
  bool fired = false;
};

struct WakeAt::Timer {
  explicit Timer(const asio::any_io_executor& ex) : t(ex) {}
  asio::steady_timer t;
};

WakeAt::WakeAt() = default;
WakeAt::~WakeAt() = default;

void WakeAt::join(Clock::time_point at, const detail::WakeRef& w) {
  if (!timer_) timer_ = std::make_unique<Timer>(w.ex);
  if (!armed_ || armed_for_ != at) {
    // A new time: the old wait ends as cancelled, and its handler keeps its own state.
    if (armed_) timer_->t.cancel();
    armed_ = std::make_shared<Armed>();
    armed_for_ = at;
    timer_->t.expires_at(at);
    timer_->t.async_wait([a = armed_](boost::system::error_code ec) {
      if (ec) return;
      std::optional<detail::WakeRef> wake;
      {
        std::lock_guard lock(a->m);
        a->fired = true;
        wake = a->wake;
      }
      if (wake) detail::wake(*wake);
    });
  }
  bool fired = false;
  {
    std::lock_guard lock(armed_->m);
    armed_->wake = w;
    fired = armed_->fired;
  }
  if (fired) detail::wake(w);
}

void WakeAt::cancel() {
  if (!armed_) return;
  timer_->t.cancel();
  armed_.reset();
}

}  // namespace tessary::rt
