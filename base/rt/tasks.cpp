#include "base/rt/tasks.h"

#include "base/rt/cancel.h"

#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "base/rt/runtime.h"
#include "base/rt/waiters.h"

namespace tessary::rt {

struct TaskSet::State : std::enable_shared_from_this<State> {
  struct Entry {
    explicit Entry(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::string name;
  };

  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  void finished(std::uint64_t id, std::exception_ptr e);

  asio::any_io_executor ex;
  mutable std::mutex m;
  std::map<std::uint64_t, std::unique_ptr<Entry>> tasks;
  std::uint64_t next_id = 0;
  bool aborted = false;
  detail::Waiters idle;
};

void TaskSet::State::finished(std::uint64_t id, std::exception_ptr e) {
  std::string name;
  {
    detail::WakeGuard lock(m);
    auto it = tasks.find(id);
    if (it != tasks.end()) {
      name = std::move(it->second->name);
      tasks.erase(it);
    }
    if (tasks.empty()) lock.wake(idle);
  }
  if (e && !is_cancellation(e))
    TLOG_ERROR("tessary_lib::rt", "task {} ended with an exception: {}", name.empty() ? "(unnamed)" : name,
               detail::error_from_exception(e));
}

TaskSet::TaskSet(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

TaskSet::~TaskSet() { abort_all(); }

bool TaskSet::spawn(asio::awaitable<void> task, std::string name) {
  std::lock_guard lock(st_->m);
  if (st_->aborted) return false;
  std::uint64_t id = st_->next_id++;
  auto entry = std::make_unique<State::Entry>(st_->ex);
  entry->name = std::move(name);
  auto strand = entry->strand;
  st_->tasks.emplace(id, std::move(entry));
  // The task is started from its own strand, never here: under this lock a task that spawns
  // another would wait on the lock for ever. The start is posted while the lock is held, so an
  // abort_all() that comes later queues its cancel behind it on the same strand and finds the
  // slot connected.
  asio::post(strand, [st = st_, id, strand, task = std::move(task)]() mutable {
    asio::cancellation_signal* signal = nullptr;
    {
      std::lock_guard lock(st->m);
      auto it = st->tasks.find(id);
      if (it != st->tasks.end()) signal = &it->second->signal;
    }
    if (!signal) return;  // only finished() removes entries, and it hasn't run for this task
    // The completion is bound to the strand too, so finished() can't run while abort_all()'s
    // cancel is looking at the entry.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), asio::bind_executor(strand, [st, id](std::exception_ptr ex) {
                         st->finished(id, ex);
                       })));
  });
  return true;
}

void TaskSet::abort_all() {
  std::vector<std::pair<std::uint64_t, asio::strand<asio::any_io_executor>>> running;
  {
    std::lock_guard lock(st_->m);
    st_->aborted = true;
    for (auto& [id, e] : st_->tasks) running.emplace_back(id, e->strand);
  }
  // The emit runs on the task's own strand. co_spawn hands a cancellation on to the task's
  // strand anyway, and an emit made here would reach the signal after the task may have ended
  // and its entry gone; on the strand, finished() (bound to the same strand) can't run between
  // the look-up and the emit.
  for (auto& [id, strand] : running) {
    asio::dispatch(strand, [st = st_, id] {
      asio::cancellation_signal* signal = nullptr;
      {
        std::lock_guard lock(st->m);
        auto it = st->tasks.find(id);
        if (it != st->tasks.end()) signal = &it->second->signal;
      }
      if (signal) signal->emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> TaskSet::wait() {
  auto st = st_;
  // Woken on the last task's end, but a new spawn may have come in meanwhile: check again.
  for (;;) {
    {
      std::lock_guard lock(st->m);
      if (st->tasks.empty()) co_return;
    }
    co_await detail::wait_until(st->m, st->idle, [&] { return st->tasks.empty(); });
  }
}

asio::awaitable<void> TaskSet::shutdown() {
  abort_all();
  co_await wait();
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(st_->m);
  return st_->tasks.size();
}

bool TaskSet::aborted() const {
  std::lock_guard lock(st_->m);
  return st_->aborted;
}

}  // namespace tessary::rt
