#pragma once
// The service's one job besides its pipe socket: keep exactly one agent running on the console
// session's display, restart it with back-off when it dies, move it when the console changes
// hands, and stop it when the service stops. The platform parts (the console session, the
// agent's process) come in through interfaces, so the rules run against doubles as well.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/os/console_session.h"
#include "base/error.h"

namespace tessary::app::service {

inline constexpr const char* kServiceLog = "tessary_lib::winsvc::service";

using os::ConsoleSession;
using os::SessionSource;

class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // Without waiting: whether the process has ended on its own.
  virtual bool exited() = 0;
  // Asks the agent to stop, gives it 5 s, then kills it and waits 2 s more.
  virtual void stop() = 0;
  // Readable when the process ends (its pidfd); -1 when there is none to wait on.
  virtual int wait_fd() const { return -1; }
};

class AgentLauncher {
 public:
  virtual ~AgentLauncher() = default;
  virtual Result<std::unique_ptr<AgentProcess>> start(const ConsoleSession& s) = 0;
};

// "12s", "850ms": the run time in the largest unit it reaches, rounded half up.
std::string run_time_text(std::chrono::nanoseconds d);

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;
  Supervisor(SessionSource& sessions, AgentLauncher& launcher, std::function<Clock::time_point()> now);

  // One pass: notices an agent's end or a session change, starts an agent when one is due.
  void pass();
  // The service's stop: the agent goes first.
  void stop();

  AgentProcess* agent() const { return agent_.get(); }
  std::optional<std::uint32_t> agent_session() const;
  Clock::time_point next_start() const { return next_start_; }
  std::chrono::seconds backoff() const { return backoff_; }

 private:
  void stop_agent();
  void delay_next_start();

  SessionSource& sessions_;
  AgentLauncher& launcher_;
  std::function<Clock::time_point()> now_;
  std::unique_ptr<AgentProcess> agent_;
  ConsoleSession agent_in_;
  Clock::time_point started_{};
  Clock::time_point next_start_;
  std::chrono::seconds backoff_{1};
  std::string last_why_;  // why the console had no usable session at the last look, logged once
};

}  // namespace tessary::app::service
