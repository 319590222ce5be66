/*
 * Runs one detached thread per captured screen and publishes what it finds to all subscribers of
 * that screen. The thread paces itself by the highest rate in the subscriber map, stores pictures
 * and pointer news under the state mutex, then raises wake_word and wakes the futex waiters.
 * Readers keep the last generation they saw and ask for anything above it. When the last
 * subscriber leaves, the stopped flag ends the thread at its next loop check. Where locks nest,
 * the registry's mutex_ is taken first, then subscribers or threads_mutex_.
 */
#include "app/host/capture/capture.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <vector>

#include "app/host/desktop.h"
#include "base/log.h"
#include "base/rt/thread.h"

namespace tessary::app::host {
namespace {

constexpr const char* kCaptureLog = "tessary_lib::host::capture";
// When all six pooled frames are in use, further pictures get frames outside the pool, which are
// freed with their last holder.
constexpr std::size_t kPoolMax = 6;
// Changed rows kept for subscribers that skipped pictures; older gaps count as everything.
constexpr std::size_t kChangesKept = 32;

using Clock = std::chrono::steady_clock;

// Returns at once if the word no longer equals the expected value. The result is ignored, so a
// caller must check its own condition again after a wake, a timeout or a signal.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds limit) {
  // Whole milliseconds, rounded up, like every other wait of the capture.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit);
  // Split because the nanosecond part must stay below one second: a limit of 1500.2 ms becomes
  // 1501 ms, so 1 s and 501,000,000 ns.
  timespec ts{static_cast<time_t>(ms.count() / 1000), static_cast<long>((ms.count() % 1000) * 1000000)};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool same_shape(const proto::CursorShape& a, const proto::CursorShape& b) {
  return a.width == b.width && a.height == b.height && a.hot_x == b.hot_x && a.hot_y == b.hot_y && a.rgba == b.rgba;
}

}  // namespace

std::chrono::nanoseconds frame_interval(std::uint8_t fps) {
  return std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
}

CaptureHandle::~CaptureHandle() { registry_->unsubscribe(*shared_, id_); }

std::unique_ptr<CaptureHandle> CaptureRegistry::subscribe(std::uint8_t screen, std::uint8_t fps) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = ++next_id_;
  auto it = captures_.find(screen);
  if (it != captures_.end()) {
    // A stopped capture is never joined, since its thread is already on its way out. Holding
    // mutex_ from this check until the rate is stored keeps unsubscribe() from stopping the
    // capture in between.
    if (auto shared = it->second.lock(); shared && !shared->stopped.load()) {
      std::lock_guard sub(shared->subscribers);
      shared->rates[id] = fps;
      return std::make_unique<CaptureHandle>(shared_from_this(), shared, id);
    }
  }
  auto shared = std::make_shared<CaptureShared>(screen);
  // Stored before the thread starts, so its first capture_fps() finds this rate and not the
  // default of 30.
  shared->rates[id] = fps;
  captures_[screen] = shared;
  {
    // Counted before the thread exists, so wait_idle() can't report zero while one is about to
    // start.
    std::lock_guard t(threads_mutex_);
    ++threads_;
  }
  // Nobody joins a capture thread: it ends by itself once the last subscriber has left.
  std::thread(capture_thread, shared_from_this(), shared).detach();
  return std::make_unique<CaptureHandle>(shared_from_this(), shared, id);
}

void CaptureRegistry::unsubscribe(CaptureShared& shared, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::lock_guard sub(shared.subscribers);
  shared.rates.erase(id);
  if (!shared.rates.empty()) return;
  shared.stopped.store(true);
  auto it = captures_.find(shared.screen);
  if (it != captures_.end()) {
    auto held = it->second.lock();
    // Removes the entry only if it is expired or names this capture; another live capture of the
    // same screen keeps its place.
    if (!held || held.get() == &shared) captures_.erase(it);
  }
}

bool CaptureRegistry::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_mutex_);
  return threads_cv_.wait_for(lock, limit, [&] { return threads_ == 0; });
}

int CaptureRegistry::running_threads() {
  std::lock_guard lock(threads_mutex_);
  return threads_;
}

void set_capture_fps(const CaptureHandle& handle, std::uint8_t fps) {
  std::lock_guard sub(handle.shared().subscribers);
  handle.shared().rates[handle.id()] = fps;
}

std::uint8_t capture_fps(CaptureShared& shared) {
  std::lock_guard sub(shared.subscribers);
  if (shared.rates.empty()) return 30;
  std::uint8_t best = 1;
  for (auto& [id, fps] : shared.rates) best = std::max(best, fps);
  return best;
}

CaptureNews wait_capture_news(CaptureShared& shared, std::uint64_t seen_frame, std::uint64_t seen_cursor,
                              std::chrono::nanoseconds limit) {
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(shared.state);
  while (shared.frame_generation <= seen_frame && shared.cursor_changes <= seen_cursor) {
    auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Read while the state lock is held, and publishers raise it under the same lock. A
    // publication that slips in between the unlock and the futex call changes the word, so the
    // wait returns at once and no news is missed.
    std::uint32_t word = shared.wake_word.load();
    lock.unlock();
    futex_wait(shared.wake_word, word, left);
    lock.lock();
  }
  return {shared.frame_generation, shared.cursor_changes};
}

CursorInfo capture_cursor(CaptureShared& shared) {
  std::lock_guard lock(shared.state);
  return {shared.cursor_state, shared.shape_generation, shared.shape};
}

std::optional<std::string> capture_failure(CaptureShared& shared) {
  std::lock_guard lock(shared.state);
  return shared.failure;
}

ChangedRows capture_changes(CaptureShared& shared, std::uint64_t from, std::uint64_t to) {
  if (from == 0 || to < from) return ChangedRows::all();
  ChangedRows out = ChangedRows::none();
  std::lock_guard lock(shared.state);
  // The first entry needed is from + 1. After 43 pictures the history holds generations 12 to 43,
  // so from = 11 can still be answered, while from = 10 needs entry 11 and gives every row.
  if (shared.changes.empty() || shared.changes.front().first > from + 1) return ChangedRows::all();
  for (const auto& [generation, rows] : shared.changes) {
    if (generation > from && generation <= to) out.add(rows);
  }
  return out;
}

std::optional<std::pair<std::shared_ptr<CapturedFrame>, std::uint64_t>> latest_frame(CaptureShared& shared,
                                                                                     std::uint64_t seen) {
  std::lock_guard lock(shared.state);
  if (shared.frame_generation <= seen || !shared.newest) return std::nullopt;
  // The returned reference also protects the pixels: the capture thread reuses a pooled frame only
  // when nobody else holds it.
  return std::pair(shared.newest, shared.frame_generation);
}

void capture_thread(std::shared_ptr<CaptureRegistry> registry, std::shared_ptr<CaptureShared> shared) {
  const unsigned screen = shared->screen;
  rt::set_current_thread_name("tessary-cap-" + std::to_string(screen));
  rt::apply_current_thread_priority(rt::ThreadPriority::High);
  TLOG_INFO(kCaptureLog, "capture started", log::field("screen", screen), log::field("output", "Native"));

  std::unique_ptr<CaptureBackend> backend = registry->factory_();
  std::unique_ptr<ScreenSource> source;
  std::vector<std::shared_ptr<CapturedFrame>> pool;
  // When the next picture is expected; empty until the first one arrives, so the first passes run
  // without pacing.
  std::optional<Clock::time_point> due;
  std::uint8_t rate = capture_fps(*shared);
  auto interval = frame_interval(rate);
  unsigned failures = 0;

  while (!shared->stopped.load()) {
    if (!source) {
      (void)switch_to_input_desktop();
      auto opened = backend->open(shared->screen);
      if (!opened) {
        ++failures;
        if (failures == 1 || failures % 20 == 0) {
          TLOG_WARN(kCaptureLog, "can't open capture: {}", opened.error(), log::field("screen", screen));
        }
        // Subscribers see the failure from the fourth failed opening in a row, so short
        // interruptions stay hidden from them.
        if (failures >= 4) {
          std::lock_guard lock(shared->state);
          shared->failure = opened.error().to_string();
        }
        std::this_thread::sleep_for(registry->timing_.open_retry);
        continue;
      }
      source = std::move(*opened);
      failures = 0;
      TLOG_CONNECT_STEP("host_capture_opened");
      rate = capture_fps(*shared);
      interval = frame_interval(rate);
    }

    if (std::uint8_t r = capture_fps(*shared); r != rate) {
      rate = r;
      interval = frame_interval(rate);
    }
    if (due) {
      // Wakes a quarter interval early, about 4.2 ms at 60 fps, and leaves the rest of the wait to
      // the source.
      auto wake = *due - interval / 4;
      if (wake > Clock::now()) std::this_thread::sleep_until(wake);
    }

    // The first free pooled frame, or a new one; it joins the pool only if it gets an image.
    std::shared_ptr<CapturedFrame> frame;
    bool pooled = false;
    for (auto& f : pool) {
      // A count of one means that only the pool holds the frame. The published picture is also
      // held by newest, so it can't be picked here and overwritten.
      if (f.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the other holders' release
        frame = f;
        pooled = true;
        break;
      }
    }
    if (!frame) frame = std::make_shared<CapturedFrame>();
    frame->recycle();

    auto pass = source->next(registry->timing_.wait, *frame);
    if (!pass) {
      TLOG_INFO(kCaptureLog, "capture interrupted, reopening: {}", pass.error(), log::field("screen", screen));
      source.reset();
      // Frames that subscribers still hold live on through their own references.
      pool.clear();
      std::this_thread::sleep_for(registry->timing_.reopen_pause);
      continue;
    }
    if (pass->image) {
      if (!pooled && pool.size() < kPoolMax) pool.push_back(frame);
      if (!due) {
        due = frame->time + interval;
      } else {
        // A picture may pull the schedule forward by at most 1/64 interval. With an interval of 64
        // ms, one that comes 5 ms early sets the next due time 63 ms after the old one; one that
        // comes 10 ms late sets it 74 ms after, so lost time isn't caught up with a burst.
        auto earliest = *due - interval / 64;
        due = std::max(frame->time, earliest) + interval;
      }
    }

    bool cursor_news = false;
    if (!pass->image && !pass->cursor_state && !pass->shape) continue;
    {
      std::lock_guard lock(shared->state);
      if (pass->image) {
        shared->frame_generation += 1;
        shared->newest = frame;
        shared->changes.emplace_back(shared->frame_generation, std::move(pass->changed));
        if (shared->changes.size() > kChangesKept) shared->changes.pop_front();
        // Only a published picture clears the failure; a successful opening or pointer news alone
        // leaves it set.
        shared->failure.reset();
      }
      if (pass->cursor_state && *pass->cursor_state != shared->cursor_state) {
        shared->cursor_state = *pass->cursor_state;
        cursor_news = true;
      }
      if (pass->shape && (!shared->shape || !same_shape(*shared->shape, *pass->shape))) {
        shared->shape = std::make_shared<const proto::CursorShape>(std::move(*pass->shape));
        shared->shape_generation += 1;
        cursor_news = true;
      }
      if (cursor_news) shared->cursor_changes += 1;
      // Raised even when the pointer news was a repeat; waiters then find both counters unchanged
      // and go back to sleep.
      shared->wake_word.fetch_add(1);
    }
    // Called after the lock is released, so woken threads don't run straight into a held mutex.
    futex_wake_all(shared->wake_word);
  }

  TLOG_INFO(kCaptureLog, "capture stopped", log::field("screen", screen));
  // Everything the thread owns is released before the count drops, so once wait_idle() succeeds
  // the back end is gone too.
  source.reset();
  pool.clear();
  backend.reset();
  shared.reset();
  std::lock_guard t(registry->threads_mutex_);
  --registry->threads_;
  registry->threads_cv_.notify_all();
}

}  // namespace tessary::app::host
