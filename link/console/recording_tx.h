#pragma once
// The console double of tests: keeps what it takes, in order, and can be made full or closed
// to see how a session treats a refused item.

#include <mutex>
#include <vector>

#include "link/console/console.h"

namespace tessary::link::testing {

class RecordingConsole : public ConsoleTx {
 public:
  bool send_msg(ConsoleMsg msg) override {
    std::lock_guard lk(mu_);
    if (closed_ || full_) return false;
    msgs_.push_back(std::move(msg));
    return true;
  }
  bool send_media(std::uint32_t ch, std::span<const std::uint8_t> record) override {
    std::lock_guard lk(mu_);
    if (closed_ || full_) return false;
    media_.push_back({ch, {record.begin(), record.end()}});
    return true;
  }

  void set_full(bool v) {
    std::lock_guard lk(mu_);
    full_ = v;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

  struct Media {
    std::uint32_t ch;
    std::vector<std::uint8_t> record;
  };
  std::vector<ConsoleMsg> msgs() const {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  std::vector<Media> media() const {
    std::lock_guard lk(mu_);
    return media_;
  }
  // The session events of channel `ch`, in order.
  std::vector<SessionEvent> events(std::uint32_t ch) const {
    std::lock_guard lk(mu_);
    std::vector<SessionEvent> out;
    for (const auto& m : msgs_)
      if (auto* e = std::get_if<ConsoleMsg::Event>(&m.v); e && e->ch == ch) out.push_back(e->event);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    msgs_.clear();
    media_.clear();
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false, full_ = false;
  std::vector<ConsoleMsg> msgs_;
  std::vector<Media> media_;
};

}  // namespace tessary::link::testing
