#pragma once
// Screen capture: one capture thread per screen, shared by every pipeline that shows it. The
// thread keeps only the newest picture, the pointer's state and its shape, and wakes its
// subscribers after each change. The platform part (opening a screen, waiting for a change,
// reading the picture and the pointer) sits behind CaptureBackend.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/host/capture/frame.h"
#include "base/error.h"
#include "proto/host_records.h"

namespace tessary::app::host {

// What one pass over an opened screen found.
struct CapturePass {
  bool image = false;                        // the frame handed to next() now holds a picture
  ChangedRows changed = ChangedRows::all();  // with an image: its rows that differ from the last one
  std::optional<std::int32_t> cursor_state;  // a state read this pass
  std::optional<proto::CursorShape> shape;   // a pointer picture read this pass
};

// An opened screen.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Waits at most `timeout` for news. On an image it fills `frame` (size, time, pixels; the
  // frame's spare buffer may be reused). An error interrupts the capture, which reopens.
  virtual Result<CapturePass> next(std::chrono::milliseconds timeout, CapturedFrame& frame) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Opens screen `index` of the ordered display list; "display {} doesn't exist" past its end.
  virtual Result<std::unique_ptr<ScreenSource>> open(std::uint8_t index) = 0;
};

// The shared state of one screen's capture.
struct CaptureShared {
  explicit CaptureShared(std::uint8_t s) : screen(s) {}

  std::mutex state;
  std::optional<std::string> failure;
  std::int32_t cursor_state = 0;
  std::uint64_t cursor_changes = 0;
  std::uint64_t shape_generation = 0;
  std::shared_ptr<const proto::CursorShape> shape;
  std::uint64_t frame_generation = 0;
  std::shared_ptr<CapturedFrame> newest;
  // The changed rows of the latest published pictures, by generation, oldest first.
  std::deque<std::pair<std::uint64_t, ChangedRows>> changes;
  // Raised after every publication; waiters sleep on it with a time limit.
  std::atomic<std::uint32_t> wake_word{0};

  std::mutex subscribers;
  std::map<std::uint64_t, std::uint8_t> rates;

  const std::uint8_t screen;
  std::atomic<bool> stopped{false};
};

class CaptureRegistry;

// A subscription; destroying it unsubscribes.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<CaptureRegistry> registry, std::shared_ptr<CaptureShared> shared, std::uint64_t id)
      : registry_(std::move(registry)), shared_(std::move(shared)), id_(id) {}
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  CaptureShared& shared() const { return *shared_; }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<CaptureRegistry> registry_;
  std::shared_ptr<CaptureShared> shared_;
  std::uint64_t id_;
};

// The process's captures by screen. Tests make their own with a scripted back end.
struct CaptureTiming {
  std::chrono::milliseconds open_retry{250};   // between failed openings
  std::chrono::milliseconds reopen_pause{50};  // after an interruption
  std::chrono::milliseconds wait{100};         // longest wait for news in one pass
};

class CaptureRegistry : public std::enable_shared_from_this<CaptureRegistry> {
 public:
  using BackendFactory = std::function<std::unique_ptr<CaptureBackend>()>;
  explicit CaptureRegistry(BackendFactory factory, CaptureTiming timing = {})
      : factory_(std::move(factory)), timing_(timing) {}

  // The registry over the X display named by DISPLAY.
  static std::shared_ptr<CaptureRegistry> process();

  std::unique_ptr<CaptureHandle> subscribe(std::uint8_t screen, std::uint8_t fps);
  void unsubscribe(CaptureShared& shared, std::uint64_t id);

  // Waits (bounded) until every capture thread started by this registry has ended.
  bool wait_idle(std::chrono::milliseconds limit);
  int running_threads();

 private:
  friend void capture_thread(std::shared_ptr<CaptureRegistry>, std::shared_ptr<CaptureShared>);
  BackendFactory factory_;
  CaptureTiming timing_;
  std::mutex mutex_;
  std::map<std::uint8_t, std::weak_ptr<CaptureShared>> captures_;
  std::uint64_t next_id_ = 0;
  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  int threads_ = 0;
};

void set_capture_fps(const CaptureHandle& handle, std::uint8_t fps);
// The highest requested rate, at least 1; 30 when nobody asks.
std::uint8_t capture_fps(CaptureShared& shared);

struct CaptureNews {
  std::uint64_t frame_generation = 0;
  std::uint64_t cursor_changes = 0;
};
// Returns at once when either counter is above its mark, else when one passes it or `limit`
// runs out.
CaptureNews wait_capture_news(CaptureShared& shared, std::uint64_t seen_frame, std::uint64_t seen_cursor,
                              std::chrono::nanoseconds limit);

struct CursorInfo {
  std::int32_t state = 0;
  std::uint64_t shape_generation = 0;
  std::shared_ptr<const proto::CursorShape> shape;
};
CursorInfo capture_cursor(CaptureShared& shared);
std::optional<std::string> capture_failure(CaptureShared& shared);
// The newest picture and its generation when that is above `seen`.
std::optional<std::pair<std::shared_ptr<CapturedFrame>, std::uint64_t>> latest_frame(CaptureShared& shared,
                                                                                     std::uint64_t seen);

// The rows that changed from the picture of generation `from` to that of `to`; every row when
// the history no longer reaches back that far (or `from` is 0).
ChangedRows capture_changes(CaptureShared& shared, std::uint64_t from, std::uint64_t to);

// The frame interval for a rate: one second divided by max(fps, 1), whole nanoseconds.
std::chrono::nanoseconds frame_interval(std::uint8_t fps);

// The thread body; exposed for the registry.
void capture_thread(std::shared_ptr<CaptureRegistry> registry, std::shared_ptr<CaptureShared> shared);

}  // namespace tessary::app::host
