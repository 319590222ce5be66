#pragma once
// The service manager seen from a service process: connect to it, run the service body, tell
// the manager how the body is doing and pass its requests on.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tessary::app::os {

// What the service body tells the manager and waits on.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The body is up: from here the manager counts the service as started.
  virtual void running() = 0;
  // Readable once the manager asked the service to stop; it stays readable.
  virtual int stop_fd() const = 0;
  // Readable after the console's sessions changed; `clear_session` empties it again.
  virtual int session_fd() const = 0;
  virtual void clear_session() = 0;
};

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Runs `service_main` as the service `name` and returns when it has stopped. Fails, without
  // running anything, when this process was not started by the service manager.
  virtual Status run(std::string_view name, std::function<void(ServiceControl&)> service_main) = 0;
};

// The system's service manager (systemd's notification protocol on Linux).
std::unique_ptr<ServiceDispatcher> system_service_dispatcher();

}  // namespace tessary::app::os
