#pragma once
// The installed service as the desktop application sees it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary::app::service {

enum class HostServiceState : std::uint8_t { Missing, Stopped, Starting, Running, Stopping };

constexpr std::string_view service_state_name(HostServiceState s) {
  switch (s) {
    case HostServiceState::Missing: return "Missing";
    case HostServiceState::Stopped: return "Stopped";
    case HostServiceState::Starting: return "Starting";
    case HostServiceState::Running: return "Running";
    case HostServiceState::Stopping: return "Stopping";
  }
  return "Missing";
}

// What a probe of the service finds: its state and the console's active session, if any.
struct ServiceProbe {
  HostServiceState state = HostServiceState::Missing;
  std::optional<std::uint32_t> console_session;
};

}  // namespace tessary::app::service
