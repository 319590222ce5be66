#pragma once
// Dedicated named threads for real-time work (capture, encoder, audio, input).

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessary::rt {

enum class ThreadPriority {
  Normal,
  High,      // a better nice value when allowed
  Realtime,  // SCHED_FIFO when allowed, else the best nice value we may take
};

// Linux keeps at most 15 bytes of a thread name.
inline constexpr std::size_t kMaxThreadName = 15;

// The name as the kernel will keep it: cut to 15 bytes, never inside a UTF-8 sequence.
std::string truncate_thread_name(std::string_view name);
// Names the calling thread; never fails (a refused name is only logged).
void set_current_thread_name(std::string_view name);
// Raises the calling thread's priority as far as the process may; quietly stays normal
// otherwise. Returns the priority actually reached.
ThreadPriority apply_current_thread_priority(ThreadPriority wanted);

namespace detail {
void log_thread_exception(std::string_view name, std::exception_ptr e);
}

// Starts `fn` on a new thread named `name` (give the whole name, "tessary-encoder"), at
// `priority`. `fn` may take a std::stop_token; the jthread requests a stop and joins when
// destroyed. An exception leaving `fn` is logged instead of ending the process.
template <class F>
std::jthread spawn_thread(std::string name, F fn, ThreadPriority priority = ThreadPriority::Normal) {
  return std::jthread([name = std::move(name), fn = std::move(fn), priority](std::stop_token stop) mutable {
    set_current_thread_name(name);
    if (priority != ThreadPriority::Normal) apply_current_thread_priority(priority);
    try {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        fn(std::move(stop));
      } else {
        fn();
      }
    } catch (...) {
      detail::log_thread_exception(name, std::current_exception());
    }
  });
}

}  // namespace tessary::rt
