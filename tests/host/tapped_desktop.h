#pragma once
// The host's real desktop, with a copy of every video record its sessions hand to the link and
// the time each was taken: what a test decodes and a benchmark times.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "app/host/session.h"
#include "link/host/services.h"

namespace tessary::testing {

class TappedDesktop final : public link::host::DesktopServices {
 public:
  std::unique_ptr<link::host::DesktopPort> open_session(link::host::DesktopSessionParams p) override {
    p.video = [this, offer = std::move(p.video)](link::host::MediaRecord& r) {
      auto copy = r;
      auto res = offer(r);
      if (res == rt::SendResult::Ok) {
        std::lock_guard lock(m_);
        video_.push_back(std::move(copy));
        times_.push_back(std::chrono::steady_clock::now());
      }
      return res;
    };
    return real_.open_session(std::move(p));
  }
  std::vector<link::host::MediaRecord> video() {
    std::lock_guard lock(m_);
    return video_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(m_);
    return times_;
  }

 private:
  app::host::HostDesktop real_;
  std::mutex m_;
  std::vector<link::host::MediaRecord> video_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace tessary::testing
