/*
 * Holds at most one identity and one devices list, each replaced by a newer one, until send()
 * hands both over, the identity first so that a devices failure can't hold it back.
 */
#include "app/shell/agent_backlog.h"

#include <string.h>

#include "app/service/pipe_protocol.h"
#include "base/log.h"
#include "base/rt/channel.h"

namespace tessary::app::shell {
namespace {

constexpr std::string_view kBacklogLog = "tessary_lib";

// A plain memset of text about to be dropped may be optimized away; explicit_bzero is not.
void wipe_text(std::string& s) { explicit_bzero(s.data(), s.size()); }

}  // namespace

void AgentBacklog::keep_identity(const std::string& protected_text) {
  if (identity_) wipe_text(*identity_);
  identity_ = protected_text;
}

void AgentBacklog::drop_identity() {
  if (identity_) wipe_text(*identity_);
  identity_.reset();
}

void AgentBacklog::keep_devices(std::vector<config::Device> plain) {
  // Kept as "devices_load" would read it back from the file.
  devices_ = config::normalize_devices(std::move(plain));
}

void AgentBacklog::send(rt::Channel<service::ToAgent>& agent) {
  if (identity_) {
    (void)agent.try_send(service::ToAgent{service::ToAgent::SaveControllerKey{*identity_}});
    drop_identity();
  }
  if (devices_) {
    auto prepared = config::prepare_devices(std::move(*devices_));
    // Moving the list out leaves the optional set: this reset is what empties it, even when
    // preparing failed.
    devices_.reset();
    if (!prepared) {
      TLOG_WARN(kBacklogLog, "can't save the devices: {}", prepared.error());
      return;
    }
    (void)agent.try_send(service::ToAgent{service::ToAgent::SaveDevices{std::move(*prepared)}});
  }
}

}  // namespace tessary::app::shell
