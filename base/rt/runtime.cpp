#include "base/rt/runtime.h"

#include <sched.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/rt/thread.h"

namespace tessary::rt {

namespace {

// Lets blocking() find the pool from nothing but the coroutine's executor.
class BlockingPoolService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingPoolService(asio::execution_context& ctx) : service(ctx) {}
  asio::thread_pool* pool = nullptr;

 private:
  void shutdown() override {}
};

asio::execution_context::id BlockingPoolService::id;

void run_worker(asio::io_context& io) {
  // A handler that throws must not take a worker down with it; the error is logged and the
  // worker goes on.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      TLOG_ERROR("tessary_lib::rt", "a runtime handler threw: {}", e.what());
    } catch (...) {
      TLOG_ERROR("tessary_lib::rt", "a runtime handler threw an unknown exception");
    }
  }
}

// The cores this process may run on: confined to a few (an affinity mask, a container's CPU
// set), more workers than those only add thread switches and wake-ups.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

void join_or_detach(std::thread& t) {
  if (!t.joinable()) return;
  // A Runtime destroyed from one of its own threads can't join that thread.
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace

Runtime::Runtime(RuntimeOptions opts)
    // Asio's hint of one thread keeps what a worker posts on that worker; the scheduler still
    // locks (only the explicitly unsafe hints drop that), so more than one worker may run it.
    : io_(opts.keep_work_local ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      keep_running_(io_.get_executor()),
      pool_(0)  // no threads of its own: named threads attach to it below
{
  asio::use_service<BlockingPoolService>(io_).pool = &pool_;
  unsigned n = opts.workers != 0 ? opts.workers : std::max(2u, usable_cores());
  unsigned b = std::max(1u, opts.blocking_threads);
  for (unsigned i = 0; i < b; ++i) {
    pool_threads_.emplace_back([this, i] {
      set_current_thread_name(fmt::format("tessary-blk-{}", i));
      pool_.attach();
    });
  }
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      set_current_thread_name(fmt::format("tessary-rt-{}", i));
      run_worker(io_);
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : workers_) join_or_detach(t);
  pool_.stop();
  for (auto& t : pool_threads_) join_or_detach(t);
  // pool_ is destroyed before io_: its leftover jobs hold work on io_.
}

void Runtime::stop() {
  if (!stopping_.exchange(true)) keep_running_.reset();
  io_.stop();
}

namespace detail {

asio::thread_pool* blocking_pool_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<BlockingPoolService>(ctx)) return nullptr;
  return asio::use_service<BlockingPoolService>(ctx).pool;
}

Error error_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace detail
}  // namespace tessary::rt
