#pragma once
// The host session link writes the host status through this: the watched HostShared value
// of the process.

#include "app/state/host_shared.h"
#include "link/host/services.h"

namespace tessary::app::host {

class HostSharedStatus : public link::host::HostStatusSink {
 public:
  explicit HostSharedStatus(state::HostShared shared) : shared_(std::move(shared)) {}

  void publish_server_state(const proto::ServerState& s) override;
  void set_code(std::optional<std::uint32_t> code) override;
  void publish_controller(const link::host::ControllerEntry& e) override;
  void remove_controller(std::uint64_t session_id) override;
  void add_request(const link::host::ControllerEntry& e) override;

 private:
  state::HostShared shared_;
};

}  // namespace tessary::app::host
