#pragma once
// HostShared: the one watched host status of a process. Writers change it in place and say
// whether readers should hear about it; readers sleep until a notified change and then see only
// the latest value.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/rt/watch.h"
#include "proto/problem.h"
#include "proto/relay.h"
#include "proto/role.h"

namespace tessary::app::state {

// The desktop application's mode: which end it plays.
using Mode = proto::Role;

struct Controller {
  std::uint64_t session_id = 0;
  proto::Peer peer;
  std::string safety;
  friend bool operator==(const Controller&, const Controller&) = default;
};

struct HostStatus {
  proto::ServerState server = proto::ServerState::connecting();
  std::optional<std::uint32_t> code;
  std::vector<Controller> controllers;
  std::optional<std::string> pairing;
  bool pairing_locked = false;
  std::uint32_t paired = 0;
  std::vector<Controller> requests;
};

struct ServiceLink {
  bool connected = false;
  bool running = false;
  bool other_session = false;
  bool autostart = false;
  friend bool operator==(const ServiceLink&, const ServiceLink&) = default;
};

struct StatusView {
  HostStatus host;
  proto::ServerState console_server = proto::ServerState::connecting();
  std::optional<ServiceLink> service;
  Mode mode = Mode::Host;
};

class HostShared {
  struct Inner {
    mutable std::shared_mutex mu;
    StatusView value;
    // Carries only the notifications: its version moves on every notified change.
    rt::Watch<std::uint8_t> notify;
  };

 public:
  class Receiver {
   public:
    // Completes once the value was modified with notification since this receiver last looked,
    // and marks the current value as seen. Throws operation_aborted when cancelled.
    asio::awaitable<void> changed() {
      auto snap = co_await inner_->notify.changed(seen_);
      seen_ = snap.version;
    }
    // For plain threads; false when nothing changed within `timeout`.
    void wait_changed() { seen_ = inner_->notify.wait_changed(seen_).version; }
    template <class Rep, class Period>
    bool wait_changed(std::chrono::duration<Rep, Period> timeout) {
      auto snap = inner_->notify.wait_changed(seen_, timeout);
      if (!snap) return false;
      seen_ = snap->version;
      return true;
    }

   private:
    friend class HostShared;
    Receiver(std::shared_ptr<Inner> inner, std::uint64_t seen) : inner_(std::move(inner)), seen_(seen) {}
    std::shared_ptr<Inner> inner_;
    std::uint64_t seen_;
  };

  // The initial StatusView; nobody subscribed yet.
  HostShared() : inner_(std::make_shared<Inner>()) {}

  // A receiver that counts the current value as seen.
  Receiver subscribe() const { return Receiver(inner_, inner_->notify.version()); }

  // Shared access while `fn` runs: copy out what you need, do nothing slow.
  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lock(inner_->mu);
    return fn(static_cast<const StatusView&>(inner_->value));
  }
  StatusView snapshot() const {
    return read([](const StatusView& v) { return v; });
  }
  // Grows by one with every notified change: how often readers were woken.
  std::uint64_t version() const { return inner_->notify.version(); }

  // Exclusive access; `change` returns whether readers should see it, and only then are they
  // woken. Returns that answer.
  template <class F>
  bool modify(F&& change) {
    bool changed;
    {
      std::unique_lock lock(inner_->mu);
      changed = change(inner_->value);
    }
    if (changed) wake();
    return changed;
  }
  // The same, always waking the readers.
  template <class F>
  void modify_and_notify(F&& change) {
    {
      std::unique_lock lock(inner_->mu);
      change(inner_->value);
    }
    wake();
  }

 private:
  void wake() {
    inner_->notify.modify([](std::uint8_t&) {});
  }
  std::shared_ptr<Inner> inner_;
};

// new_host_shared: one per process, made at start-up; copies of the handle share the value.
inline HostShared new_host_shared() { return HostShared(); }

// The relay states of the host and of the console: stored every time, readers woken only when
// the state differs by ServerState equality.
bool publish_host_server(HostShared& shared, const proto::ServerState& state);
bool publish_console_server(HostShared& shared, const proto::ServerState& state);

}  // namespace tessary::app::state
