#include "base/rt/select.h"

#include <cassert>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/rt/runtime.h"
#include "base/rt/wake_at.h"

namespace tessary::rt {

namespace {

// A strand, or a bare context (a test's, run by one thread); not a Runtime's workers directly.
[[maybe_unused]] bool runs_one_at_a_time(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr || !has_blocking_pool(ex);
}

}  // namespace

// A time: ready (true) once it has come. A Source<bool>, so that take<bool> reads it.
struct Select::DeadlineSource : Source<bool> {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> at;
  WakeAt timer;

  bool poll_now() override {
    if (Clock::now() >= at()) held = true;
    return held.has_value();
  }
  asio::awaitable<void> arm() override { co_return; }  // never called: it joins
  bool joins() const override { return true; }
  void join(const detail::WakeRef& w) override { timer.join(at(), w); }
};

Select::Select() = default;
Select::~Select() = default;

std::size_t Select::add_deadline(std::function<std::chrono::steady_clock::time_point()> at, int group) {
  auto s = std::make_unique<DeadlineSource>();
  s->at = std::move(at);
  return add_source(std::move(s), group);
}

bool Select::waits_on_coroutines() const {
  for (auto& s : sources_) {
    if (s->active && !s->holds() && !s->joins()) return true;
  }
  return false;
}

void Select::join_all(const detail::WakeRef& w) {
  for (auto& s : sources_) {
    if (s->active && !s->holds() && s->joins()) s->join(w);
  }
}

bool Select::join(const detail::WakeRef& w) {
  if (waits_on_coroutines()) return false;
  join_all(w);
  return true;
}

asio::awaitable<boost::system::error_code> Select::wait_joined() {
  return detail::wait_joined([](void* self, const detail::WakeRef& w) { static_cast<Select*>(self)->join_all(w); },
                             this);
}

std::size_t Select::add_source(std::unique_ptr<SourceBase> s, int group) {
  std::size_t i = sources_.size();
  s->group = group;
  sources_.push_back(std::move(s));
  if (group != kNoGroup) {
    for (auto& u : units_) {
      if (sources_[u.front()]->group == group) {
        u.push_back(i);
        return i;
      }
    }
  }
  units_.push_back({i});
  return i;
}

std::optional<std::size_t> Select::pick() {
  if (units_.empty()) return std::nullopt;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::size_t start = std::uniform_int_distribution<std::size_t>(0, units_.size() - 1)(rng);
  for (std::size_t k = 0; k < units_.size(); ++k) {
    for (std::size_t i : units_[(start + k) % units_.size()]) {
      auto& s = *sources_[i];
      if (s.active && (s.holds() || s.poll_now())) return i;
    }
  }
  return std::nullopt;
}

asio::awaitable<void> Select::wait_joined_quietly() { (void)co_await wait_joined(); }

asio::awaitable<void> Select::wait_any() {
  if (!waits_on_coroutines()) {
    // Nothing to race and nothing to cancel: one wake-up on every source's list.
    if (auto ec = co_await wait_joined()) throw boost::system::system_error(ec);  // our caller's cancellation
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  assert(runs_one_at_a_time(ex) && "a select with a source given as a wait runs on a strand");
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  bool joined = false;
  for (auto& s : sources_) {
    if (!s->active || s->holds()) continue;
    if (!s->joins()) {
      ops.push_back(asio::co_spawn(ex, s->arm(), asio::deferred));
    } else if (!joined) {
      joined = true;
      // Cancelled when a wait wins: it ends with an error code, not an exception.
      ops.push_back(asio::co_spawn(ex, wait_joined_quietly(), asio::deferred));
    }
  }
  if (ops.empty()) co_return;
  // The first to finish cancels the others; each keeps what it received before it stopped.
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Our own cancellation reaches the waits too: pass it on.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

asio::awaitable<std::size_t> Select::next() {
  for (;;) {
    if (auto i = pick()) co_return *i;
    co_await wait_any();
  }
}

}  // namespace tessary::rt
