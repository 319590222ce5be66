#pragma once
// A tray that records what it was asked to show, for tests of the status updater and of the
// shell's set-up, and that can replay clicks the way a back end delivers them.

#include <chrono>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <vector>

#include "app/shell/tray/tray.h"

namespace tessary::app::shell::tray {

class FakeTray final : public Tray {
 public:
  explicit FakeTray(TrayEvents events = {}) : events_(std::move(events)) {}

  void show(TrayLook look) override {
    std::lock_guard lock(mu_);
    shown_.push_back(std::move(look));
    cv_.notify_all();
  }
  std::string_view kind() const override { return "fake"; }

  std::vector<TrayLook> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // Waits (bounded, for a busy machine) until at least `n` looks were shown; the last one, or
  // nullopt on time-out.
  std::optional<TrayLook> wait_shown(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return shown_.size() >= n; })) return std::nullopt;
    return shown_.back();
  }

  // Waits (bounded) until `pred` holds for the looks shown so far.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !shown_.empty() && pred(shown_); });
  }

  void click_item(std::string_view id) {
    if (events_.on_action) events_.on_action(id);
  }
  void click_icon(TrayIconEvent e) {
    if (events_.on_icon_event) events_.on_icon_event(e);
  }

 private:
  TrayEvents events_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TrayLook> shown_;
};

}  // namespace tessary::app::shell::tray
