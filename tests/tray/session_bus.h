#pragma once
// A private session bus for tests: dbus-daemon held by its pidfd, and processes that run on it
// (a StatusNotifier watcher, a tray manager).

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/process.h"

namespace tessary::testing {

class SessionBus {
 public:
  // Starts dbus-daemon and reads (bounded) the address it prints. Without `on_demand` the bus
  // starts no service of the machine's when a name is asked for: the daemon starts those
  // outside our process tree, where the test can't stop them by pid, and some leave marks in
  // the home folder (a document store's mount).
  static std::expected<SessionBus, std::string> start(bool on_demand = true);
  SessionBus(SessionBus&& o) noexcept
      : bus_(std::move(o.bus_)), address_(std::move(o.address_)), config_(std::exchange(o.config_, {})) {}
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  SessionBus& operator=(SessionBus&&) = delete;
  ~SessionBus() { stop(); }

  const std::string& address() const { return address_; }
  void stop();

  // Whether `name` has an owner on this bus, asked through a connection of its own.
  bool has_owner(const std::string& name) const;
  // Polls has_owner until it holds or `limit` passes.
  bool wait_owner(const std::string& name, std::chrono::milliseconds limit) const;

 private:
  SessionBus(Child bus, std::string address, std::string config)
      : bus_(std::move(bus)), address_(std::move(address)), config_(std::move(config)) {}
  Child bus_;
  std::string address_;
  std::string config_;  // the bus's own configuration file, if it has one
};

// A helper program on a display and bus of the test's, held by its pidfd.
class Helper {
 public:
  static std::expected<Helper, std::string> start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  Helper(Helper&& o) noexcept = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  Helper& operator=(Helper&&) = delete;
  ~Helper() { stop(); }
  pid_t pid() const { return child_.pid(); }
  void stop() { child_.stop(); }

 private:
  explicit Helper(Child child) : child_(std::move(child)) {}
  Child child_;
};

}  // namespace tessary::testing
