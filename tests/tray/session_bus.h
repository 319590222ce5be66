#pragma once
// A private session bus for tests: dbus-daemon started and stopped by its pid, and processes
// that run on it (a StatusNotifier watcher, a tray manager).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace tessary::testing {

class SessionBus {
 public:
  // Starts dbus-daemon and reads (bounded) the address it prints.
  static std::expected<SessionBus, std::string> start();
  SessionBus(SessionBus&& o) noexcept : pid_(o.pid_), address_(std::move(o.address_)) { o.pid_ = -1; }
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
  SessionBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  pid_t pid_ = -1;
  std::string address_;
};

// A helper program on a display and bus of the test's, stopped by its pid.
class Helper {
 public:
  static std::expected<Helper, std::string> start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  Helper(Helper&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  Helper& operator=(Helper&&) = delete;
  ~Helper() { stop(); }
  pid_t pid() const { return pid_; }
  void stop();

 private:
  explicit Helper(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace tessary::testing
