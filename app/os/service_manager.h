#pragma once
// The service manager seen from a service process: connect to it and run the service body
// until the service stops.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tessary::app::os {

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Runs `service_main` as the service `name` and returns when it has stopped. Fails, without
  // running anything, when this process was not started by the service manager.
  virtual Status run(std::string_view name, std::function<void()> service_main) = 0;
};

// The system's service manager (systemd's notification protocol on Linux).
std::unique_ptr<ServiceDispatcher> system_service_dispatcher();

}  // namespace tessary::app::os
