/*
 * Names the calling thread and raises its scheduling priority, carrying on with a debug log when
 * the system refuses either. The functions act on whichever thread calls them, so spawn_thread
 * runs them inside the new thread, name first, before the body starts. Priority falls back step by
 * step, and the caller learns the level reached from the return value.
 */
#include "base/rt/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/log.h"
#include "base/rt/runtime.h"

namespace tessary::rt {

namespace {

constexpr int kHighNice = -5;
constexpr int kRealtimeNice = -10;
// Low within the FIFO range: above every normal thread, below the kernel's own.
constexpr int kFifoPriority = 10;

bool set_nice(int nice) {
  // Per-thread on Linux: setpriority with the thread id.
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

}  // namespace

std::string truncate_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadName) return std::string(name);
  // name[end] is the first byte dropped: with 14 ASCII bytes and then a two-byte character, index
  // 15 is a continuation byte, so end moves to 14 and the whole character goes.
  std::size_t end = kMaxThreadName;
  // Step back over continuation bytes so that a multi-byte character isn't split.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
  std::string kept = truncate_thread_name(name);
  // Linux refuses a longer name outright with ERANGE instead of cutting it, hence the truncation
  // first. The error comes back as the result, not in errno.
  int rc = ::pthread_setname_np(::pthread_self(), kept.c_str());
  if (rc != 0) {
    TLOG_DEBUG("tessary_lib::rt", "can't name the thread {}: {}", kept, Error::os("pthread_setname_np", rc));
  }
}

ThreadPriority apply_current_thread_priority(ThreadPriority wanted) {
  if (wanted == ThreadPriority::Realtime) {
    sched_param param{};
    param.sched_priority = kFifoPriority;
    int rc = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    if (rc == 0) return ThreadPriority::Realtime;
    TLOG_DEBUG("tessary_lib::rt", "no real-time scheduling for this thread: {}",
               Error::os("pthread_setschedparam", rc));
    // RLIMIT_NICE may allow -5 but not -10, so the milder value gets its own try; both count as
    // High.
    if (set_nice(kRealtimeNice) || set_nice(kHighNice)) return ThreadPriority::High;
  } else if (wanted == ThreadPriority::High) {
    if (set_nice(kHighNice)) return ThreadPriority::High;
  } else {
    return ThreadPriority::Normal;
  }
  // Reached only after set_nice failed, so errno still holds the last setpriority error; a call
  // put in between could overwrite it.
  TLOG_DEBUG("tessary_lib::rt", "thread priority left normal: {}", Error::os("setpriority", errno));
  return ThreadPriority::Normal;
}

namespace detail {

// Called from spawn_thread's catch-all, on the thread that failed; an exception escaping there
// would end the process through std::terminate.
void log_thread_exception(std::string_view name, std::exception_ptr e) {
  TLOG_ERROR("tessary_lib::rt", "thread {} ended with an exception: {}", name, error_from_exception(e));
}

}  // namespace detail
}  // namespace tessary::rt
