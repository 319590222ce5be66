#pragma once
// The host's real desktop, with a copy of every video and sound record its sessions hand to the
// link, and when each video record was taken: what a test decodes and a benchmark times.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/host/session.h"
#include "link/host/services.h"

namespace tessary::testing {

class TappedDesktop final : public link::host::DesktopServices {
 public:
  std::unique_ptr<link::host::DesktopPort> open_session(link::host::DesktopSessionParams p) override {
    p.video = tap(std::move(p.video), video_, true);
    p.audio = tap(std::move(p.audio), audio_, false);
    return real_.open_session(std::move(p));
  }
  std::vector<link::host::MediaRecord> video() {
    std::lock_guard lock(m_);
    return video_;
  }
  std::vector<link::host::MediaRecord> audio() {
    std::lock_guard lock(m_);
    return audio_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(m_);
    return times_;
  }

 private:
  using Offer = std::function<rt::SendResult(link::host::MediaRecord&)>;
  Offer tap(Offer offer, std::vector<link::host::MediaRecord>& into, bool timed) {
    return [this, offer = std::move(offer), &into, timed](link::host::MediaRecord& r) {
      auto copy = r;
      auto res = offer(r);
      if (res == rt::SendResult::Ok) {
        std::lock_guard lock(m_);
        into.push_back(std::move(copy));
        if (timed) times_.push_back(std::chrono::steady_clock::now());
      }
      return res;
    };
  }

  app::host::HostDesktop real_;
  std::mutex m_;
  std::vector<link::host::MediaRecord> video_, audio_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace tessary::testing
