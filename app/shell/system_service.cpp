// The desktop application's options on a real machine: the installed service through systemd
// and its pipe client.
#include "app/os/console_session.h"
#include "app/service/pipe_client.h"
#include "app/service/service_control.h"
#include "app/shell/desktop.h"
#include "base/rt/tasks.h"

namespace tessary::app::shell {

// Fills the options with closures, so building them touches neither the service nor the
// configuration; that happens when one of them is called.
DesktopOptions system_desktop_options() {
  DesktopOptions o;
  o.service.is_installed_copy = [] { return service::is_installed_copy(); };
  o.service.start_service = [] { return service::start_service(); };
  o.service.stop_service = [] { return service::stop_service(); };
  o.service.spawn_pipe_client = [](rt::TaskSet& tasks, state::HostShared status,
                                   std::shared_ptr<rt::Channel<service::ToAgent>> requests, std::function<void()> exit_app) {
    service::PipeClientOptions p;
    // Read when the client is spawned, not when the options are built. An unknown session is
    // passed on as 0.
    p.session_id = os::own_session_id().value_or(0);
    p.probe = service::system_service_probe();
    p.exit_application = std::move(exit_app);
    // The status handle, the request channel and the options are moved into the client, which runs
    // in the caller's task set.
    tasks.spawn(service::pipe_client(std::move(status), std::move(requests), std::move(p)), "pipe client");
  };
  o.use_machine_config = [] { service::use_machine_config(); };
  return o;
}

}  // namespace tessary::app::shell
