#pragma once
// A runtime for one test: a few threads on an io_context, and a way to wait for a coroutine.
// Each coroutine run here gets a strand of its own: its waits, and the `||` compositions in it,
// complete on that strand, never on two threads at once.

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/fixtures/wait.h"

namespace tessary::testing {

class Io {
 public:
  explicit Io(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs `a` and waits for it, at most `limit`: its own time-outs are meant to end it first.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::milliseconds limit = kStepBound,
        std::source_location where = std::source_location::current()) {
    return get_within(boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a), boost::asio::use_future), limit,
                      "a coroutine run on the test's threads", where);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace tessary::testing
