#pragma once
// A scripted capture back end for tests: openings succeed or fail as told, and each pass
// plays the next scripted step (an image of a given size and byte value, pointer news, an
// interruption) or, with nothing scripted, waits a little and reports nothing.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/host/capture/capture.h"

namespace tessary::app::host::testing {

struct ScriptStep {
  std::optional<std::uint8_t> image;  // fill byte of a width × height image
  std::optional<std::int32_t> cursor_state;
  std::optional<proto::CursorShape> shape;
  std::optional<std::string> error;  // interrupts the capture
  std::optional<ChangedRows> changed;  // the image's changed rows; every row when unset
};

struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t width = 64, height = 32;
  std::deque<ScriptStep> steps;
  // Called at each opening with its 1-based number; an error fails it.
  std::function<Status(int)> on_open = [](int) { return Status{}; };
  // Called on the capture thread just before a scripted image is published.
  std::function<void()> before_image;
  int opens = 0;
  int passes = 0;

  void push(ScriptStep s) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(s));
  }
  // Bounded wait until `done` holds (checked under the lock).
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

class ScriptedSource final : public ScreenSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<CapturePass> next(std::chrono::milliseconds timeout, CapturedFrame& frame) override {
    std::unique_lock lock(s_->mutex);
    ++s_->passes;
    s_->changed.notify_all();
    if (s_->steps.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(2)));
      return CapturePass{};
    }
    ScriptStep step = std::move(s_->steps.front());
    s_->steps.pop_front();
    s_->changed.notify_all();
    if (step.error) return fail(*step.error);
    if (step.image && s_->before_image) {
      auto hook = s_->before_image;
      lock.unlock();
      hook();
    }
    CapturePass pass;
    pass.cursor_state = step.cursor_state;
    pass.shape = std::move(step.shape);
    if (step.image) {
      frame.time = CapturedFrame::Clock::now();
      frame.width = s_->width;
      frame.height = s_->height;
      auto buf = std::make_unique<HeapPixels>(std::size_t{s_->width} * s_->height * 4);
      std::fill(buf->data(), buf->data() + buf->size(), *step.image);
      frame.fill(std::move(buf));
      pass.image = true;
      if (step.changed) pass.changed = *step.changed;
    }
    return pass;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedBackend final : public CaptureBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<ScreenSource>> open(std::uint8_t) override {
    std::function<Status(int)> check;
    int n;
    {
      std::lock_guard lock(s_->mutex);
      n = ++s_->opens;
      check = s_->on_open;
      s_->changed.notify_all();
    }
    if (auto r = check(n); !r) return fail(std::move(r.error()));
    return std::make_unique<ScriptedSource>(s_);
  }

 private:
  std::shared_ptr<Script> s_;
};

inline std::shared_ptr<CaptureRegistry> scripted_registry(std::shared_ptr<Script> s, CaptureTiming timing = {}) {
  return std::make_shared<CaptureRegistry>([s] { return std::make_unique<ScriptedBackend>(s); }, timing);
}

}  // namespace tessary::app::host::testing
