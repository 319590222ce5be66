#pragma once
// The host's desktop for the controller's end-to-end tests: the session link's desktop double,
// except that its pipeline replays an H.264 clip under the session's flow control, and replays
// it from its first (IDR) picture on every keyframe request. Every record it hands to the link
// is kept, so a test can compare what the console received with what the host sent.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/controller/record_check.h"
#include "link/host/testing.h"
#include "proto/media/media.h"

namespace tessary::testing {

struct Clip {
  std::vector<link::testing::AccessUnit> units;
  std::uint16_t width = 0, height = 0;
};

class ClipPort final : public link::host::testing::FakePort {
 public:
  struct Shared {
    Clip clip;
    std::chrono::milliseconds interval{10};
    std::mutex m;
    std::vector<link::host::MediaRecord> sent;  // with their u32 length, as the link carries them
    std::vector<link::host::MediaRecord> records() {
      std::lock_guard lk(m);
      return sent;
    }
  };

  ClipPort(std::shared_ptr<link::host::testing::FakeHost> host, link::host::DesktopSessionParams p,
           std::shared_ptr<Shared> shared)
      : FakePort(std::move(host), p), p_(std::move(p)), shared_(std::move(shared)) {}
  ~ClipPort() override { halt(); }

  void start_pipeline(const proto::DisplayInfo&, std::uint8_t, const proto::QualitySettings&) override {
    halt();
    stop_ = false;
    replay_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop_pipeline() override { halt(); }
  bool pipeline_running() const override { return thread_.joinable(); }
  void request_keyframe(std::optional<std::uint32_t>) override { replay_ = true; }

 private:
  // Sends the clip once, then idles like a still screen until a keyframe is asked for.
  void run() {
    while (!stop_) {
      if (!replay_.exchange(false)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (const auto& au : shared_->clip.units) {
        if (stop_ || !send(au)) return;
        std::this_thread::sleep_for(shared_->interval);
      }
    }
  }
  bool send(const link::testing::AccessUnit& au) {
    const std::uint64_t size = au.annex_b.size() + 28;
    if (!link::flow_admit(*p_.flow, size, stop_)) return false;
    std::uint32_t seq = link::flow_record_sent(*p_.flow, size, link::FlowClock::now());
    proto::MediaHeader h;
    h.kind = proto::MediaKind::Video;
    h.flags = au.key ? proto::media_flags::kKeyframe : 0;
    h.seq = seq;
    h.width = shared_->clip.width;
    h.height = shared_->clip.height;
    h.capture_us = proto::media_time_us(std::chrono::steady_clock::now());
    link::host::MediaRecord rec = std::make_shared<std::vector<std::uint8_t>>(proto::build_media_frame(h, au.annex_b));
    {
      // Listed before it is offered: the console may have it before the offer returns.
      std::lock_guard lk(shared_->m);
      shared_->sent.push_back(rec);
    }
    while (!stop_) {
      auto r = p_.video(rec);
      if (r == rt::SendResult::Ok) return true;
      if (r == rt::SendResult::Closed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
      // Its own record: with two sessions at once, another session's may have come after it.
      std::lock_guard lk(shared_->m);
      auto& sent = shared_->sent;
      if (auto it = std::find(sent.rbegin(), sent.rend(), rec); it != sent.rend()) sent.erase(std::next(it).base());
    }
    link::flow_record_ack(*p_.flow, seq);
    return false;
  }
  void halt() {
    stop_ = true;
    p_.flow->wake_all();
    if (thread_.joinable()) thread_.join();
  }

  link::host::DesktopSessionParams p_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> stop_{false}, replay_{false};
  std::thread thread_;
};

class ClipDesktop final : public link::host::DesktopServices {
 public:
  std::unique_ptr<link::host::DesktopPort> open_session(link::host::DesktopSessionParams p) override {
    return std::make_unique<ClipPort>(host, std::move(p), clip);
  }
  std::shared_ptr<link::host::testing::FakeHost> host = std::make_shared<link::host::testing::FakeHost>();
  std::shared_ptr<ClipPort::Shared> clip = std::make_shared<ClipPort::Shared>();
};

}  // namespace tessary::testing
