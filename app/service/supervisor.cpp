/*
 * Drives the agent's lifetime through repeated pass() calls: look at the console, settle what
 * becomes of a running agent, then start one if none is left, a session was found and next_start_
 * has come. An exit or a failed start pushes next_start_ back by backoff_, while a stop made in
 * pass() sets it to now, so a replacement can start in the same pass. There is no timer here: the
 * caller has to keep calling pass() and finish with stop().
 */
#include "app/service/supervisor.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"

namespace tessary::app::service {

using namespace std::chrono_literals;

std::string run_time_text(std::chrono::nanoseconds d) {
  auto ns = std::max<std::int64_t>(d.count(), 0);
  struct Unit {
    std::int64_t size;
    const char* name;
  } units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : units) {
    // The unit is picked before rounding: 1.5 s gives 2s, but 999.6 ms gives 1000ms, not 1s.
    if (ns >= u.size || u.size == 1) return fmt::format("{}{}", (ns + u.size / 2) / u.size, u.name);
  }
  return "0ns";
}

// next_start_ calls the member now_, which must therefore be declared before it. The first pass
// may start an agent at once.
Supervisor::Supervisor(SessionSource& sessions, AgentLauncher& launcher, std::function<Clock::time_point()> now)
    : sessions_(sessions), launcher_(launcher), now_(std::move(now)), next_start_(now_()) {}

std::optional<std::uint32_t> Supervisor::agent_session() const {
  if (!agent_) return std::nullopt;
  return agent_in_.id;
}

void Supervisor::delay_next_start() {
  next_start_ = now_() + backoff_;
  // Successive delays are 1, 2, 4, 8, 16, 30 and then 30 s again.
  backoff_ = 2 * std::min(backoff_, std::chrono::seconds(15));
}

void Supervisor::stop_agent() {
  // Needs an agent. agent_ is empty from here on, and the process object is destroyed on return,
  // after its stop.
  auto agent = std::move(agent_);
  agent->stop();
}

void Supervisor::pass() {
  auto found = sessions_.active();
  // Logged only when the reason changes; a usable session clears it.
  if (!found && found.error() != last_why_)
    TLOG_INFO(kServiceLog, "no usable X session on the console: {}", found.error());
  last_why_ = found ? std::string() : found.error();
  std::optional<ConsoleSession> console;
  if (found) console = std::move(*found);
  if (agent_) {
    if (agent_->exited()) {
      auto ran = std::max(now_() - started_, Clock::duration::zero());
      TLOG_WARN(kServiceLog, "the host exited after {}", run_time_text(ran), log::field("session", agent_in_.id));
      // Only a run of over 60 s resets the back-off; a successful start alone doesn't.
      if (ran > 60s) backoff_ = 1s;
      delay_next_start();
      agent_.reset();
    } else if (!sessions_.alive(agent_in_.id)) {
      // Its session was closed under it: nothing there to host any more, and no fault of the
      // agent's, so no back-off.
      TLOG_INFO(kServiceLog, "the host's session ended, stopping the host", log::field("session", agent_in_.id));
      stop_agent();
      next_start_ = now_();
    } else if (console && console->id != agent_in_.id) {
      TLOG_INFO(kServiceLog, "the console session changed, moving the host", log::field("from", agent_in_.id),
                log::field("to", console->id));
      stop_agent();
      next_start_ = now_();
    }
  }
  if (!agent_ && console && now_() >= next_start_) {
    auto started = launcher_.start(*console);
    if (started) {
      agent_ = std::move(*started);
      agent_in_ = *console;
      started_ = now_();
      TLOG_INFO(kServiceLog, "host started", log::field("session", console->id));
    } else {
      TLOG_WARN(kServiceLog, "can't start the host: {}", started.error().to_string(), log::field("session", console->id));
      delay_next_start();
    }
  }
}

void Supervisor::stop() {
  if (agent_) {
    TLOG_INFO(kServiceLog, "stopping the host");
    stop_agent();
  }
  TLOG_INFO(kServiceLog, "service stopped");
}

}  // namespace tessary::app::service
