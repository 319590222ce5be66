#pragma once
// A private session bus for tests: dbus-daemon held by its pidfd, and processes that run on it
// (a StatusNotifier watcher, a tray manager).

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "tests/fixtures/process.h"

namespace tessary::testing {

class SessionBus {
 public:
  // Starts dbus-daemon and reads (bounded) the address it prints.
  static std::expected<SessionBus, std::string> start();
  SessionBus(SessionBus&& o) noexcept = default;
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
  SessionBus(Child bus, std::string address) : bus_(std::move(bus)), address_(std::move(address)) {}
  Child bus_;
  std::string address_;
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
