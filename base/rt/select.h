#pragma once
// Waits on several sources at once and serves one ready source per pass. The source looked at
// first moves at random on every pass, so a busy source can't starve the others; sources put
// in one group keep their order inside it (a control channel before a bulk channel). A source
// that was cancelled because another won keeps whatever it had already received for the next
// pass: nothing is lost.
//
//   rt::Select sel;
//   auto ctl = sel.add<std::optional<Msg>>([&] { return control.recv(); }, kLanes);
//   auto blk = sel.add<std::optional<Msg>>([&] { return bulk.recv(); }, kLanes);
//   auto tick = sel.add<bool>([&] { return ticker.next(); });
//   for (;;) {
//     std::size_t i = co_await sel.next();
//     if (i == ctl) handle(sel.take<std::optional<Msg>>(ctl)); ...
//   }
//
// The waits must themselves lose nothing when cancelled (channel and one-shot receives,
// watches and timers of the runtime kit don't).
//
// The coroutine that calls next() runs on a strand (every TaskSet task does), or on a test's
// own context that one thread runs: the waits of its sources run beside it on the same
// executor and fill in their results while it is suspended, and only the strand keeps them
// from running at the same time as each other and as the caller. Debug builds check it where
// it matters (a select with a source given as a wait).
//
// Sources the runtime kit can wake directly (add_receiver, add_ready, add_deadline) cost nothing
// when another source wins: they have no wait of their own, only a place on the lists of what
// they watch, which the next wake-up empties. A source given as a wait is a coroutine that is
// cancelled each time another source wins; keep those for what can't be watched otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/asio.h"
#include "base/rt/cancel.h"
#include "base/rt/waiters.h"

namespace tessary::rt {

class Select {
 public:
  static constexpr int kNoGroup = -1;

  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Adds a source; `wait` starts one wait for its next result. Returns the source's index.
  template <class T, class F>
  std::size_t add(F wait, int group = kNoGroup) {
    auto s = std::make_unique<Source<T>>();
    s->wait = std::function<asio::awaitable<T>()>(std::move(wait));
    return add_source(std::move(s), group);
  }
  // The same with a look that never waits (a result, or none when nothing is ready): an order
  // inside a group only holds for sources that can be looked at this way.
  template <class T, class F, class P>
  std::size_t add(F wait, P poll, int group = kNoGroup) {
    auto s = std::make_unique<Source<T>>();
    s->wait = std::function<asio::awaitable<T>()>(std::move(wait));
    s->poll = std::function<std::optional<T>()>(std::move(poll));
    return add_source(std::move(s), group);
  }
  // A source without a wait of its own: `poll()` gives a result or none without waiting, and
  // `join(w)` puts the wake-up `w` on the lists of what it watches, waking it at once when
  // poll() would give something now (Channel::join_recv, Watch::join_changed, ...).
  template <class T, class P, class J>
  std::size_t add_ready(P poll, J join, int group = kNoGroup) {
    auto s = std::make_unique<Source<T>>();
    s->poll = std::function<std::optional<T>()>(std::move(poll));
    s->join_fn = std::function<void(const detail::WakeRef&)>(std::move(join));
    return add_source(std::move(s), group);
  }
  // A channel or receiver: its result is the item, or none once it is closed and drained.
  template <class R>
  std::size_t add_receiver(R& r, int group = kNoGroup) {
    using T = typename decltype(r.poll_recv())::value_type;
    return add_ready<T>([&r] { return r.poll_recv(); }, [&r](const detail::WakeRef& w) { r.join_recv(w); }, group);
  }
  // A watch's next version after `seen`, which is read again on every pass.
  template <class W>
  std::size_t add_changes(W& w, const std::uint64_t& seen, int group = kNoGroup) {
    return add_ready<typename W::Snapshot>([&w, &seen] { return w.poll_changed(seen); },
                                           [&w, &seen](const detail::WakeRef& r) { w.join_changed(seen, r); }, group);
  }
  // Ready (with `true`) once the time `at()` gives has come; `at` is asked again on every pass.
  std::size_t add_deadline(std::function<std::chrono::steady_clock::time_point()> at, int group = kNoGroup);

  // An inactive source isn't waited on; a result it already holds stays for later.
  void set_active(std::size_t i, bool active) { sources_[i]->active = active; }
  bool active(std::size_t i) const { return sources_[i]->active; }
  // Forgets a result the source already holds (it no longer means anything).
  void discard(std::size_t i) { sources_[i]->discard(); }

  // The index of an active source with a result, waiting for one when none holds one yet.
  // Throws operation_aborted when cancelled. With no active source it would wait forever, so
  // the caller keeps at least one active.
  asio::awaitable<std::size_t> next();

  // The index of an active source with a result now, without waiting.
  std::optional<std::size_t> poll() { return pick(); }
  // Puts `w` on the lists of every active source without a result (this select nested in
  // another one's ready source). False, and nothing joined, when an active source can only be
  // waited on: such a select must be waited on with next().
  bool join(const detail::WakeRef& w);

  // The result of source `i` (after next() returned `i`).
  template <class T>
  T take(std::size_t i) {
    auto& s = static_cast<Source<T>&>(*sources_[i]);
    T v = std::move(*s.held);
    s.held.reset();
    return v;
  }

 private:
  struct SourceBase {
    virtual ~SourceBase() = default;
    virtual bool holds() const = 0;
    // Takes a result that is ready now; false when there is none (or no way to look).
    virtual bool poll_now() = 0;
    virtual void discard() = 0;
    // Waits once and keeps the result; returns quietly when cancelled before a result.
    virtual asio::awaitable<void> arm() = 0;
    // Sources without a wait of their own: puts `w` on what they watch.
    virtual bool joins() const = 0;
    virtual void join(const detail::WakeRef& w) = 0;
    bool active = true;
    int group = kNoGroup;
  };
  template <class T>
  struct Source : SourceBase {
    std::function<asio::awaitable<T>()> wait;
    std::function<std::optional<T>()> poll;
    std::function<void(const detail::WakeRef&)> join_fn;
    std::optional<T> held;
    bool holds() const override { return held.has_value(); }
    bool joins() const override { return static_cast<bool>(join_fn); }
    void join(const detail::WakeRef& w) override { join_fn(w); }
    void discard() override { held.reset(); }
    bool poll_now() override {
      if (!poll) return false;
      held = poll();
      return held.has_value();
    }
    asio::awaitable<void> arm() override;
  };

  std::size_t add_source(std::unique_ptr<SourceBase> s, int group);
  struct DeadlineSource;
  std::optional<std::size_t> pick();
  bool waits_on_coroutines() const;
  void join_all(const detail::WakeRef& w);
  asio::awaitable<boost::system::error_code> wait_joined();
  asio::awaitable<void> wait_joined_quietly();
  asio::awaitable<void> wait_any();

  std::vector<std::unique_ptr<SourceBase>> sources_;
  // Rotation units: a lone source, or a group's sources in the order they were added.
  std::vector<std::vector<std::size_t>> units_;
};

template <class T>
asio::awaitable<void> Select::Source<T>::arm() {
  try {
    held.emplace(co_await wait());
  } catch (...) {
    if (!is_cancellation(std::current_exception())) throw;
  }
}

}  // namespace tessary::rt
