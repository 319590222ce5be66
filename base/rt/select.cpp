#include "base/rt/select.h"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tessary::rt {

Select::Select() = default;
Select::~Select() = default;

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

asio::awaitable<void> Select::wait_any() {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (auto& s : sources_) {
    if (s->active && !s->holds()) ops.push_back(asio::co_spawn(ex, s->arm(), asio::deferred));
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
