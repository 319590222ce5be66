/*
 * Turns the host session's events into changes of the shared status value. The code and the lists
 * go through modify_and_notify, while the server state takes publish_host_server, which leaves
 * watchers asleep when nothing changed.
 */
#include "app/host/status/status_link.h"

#include <algorithm>

namespace tessary::app::host {

namespace {

state::Controller to_state(const link::host::ControllerEntry& e) {
  return state::Controller{e.session_id, e.peer, e.safety};
}

void erase_session(std::vector<state::Controller>& list, std::uint64_t id) {
  std::erase_if(list, [id](const state::Controller& c) { return c.session_id == id; });
}

}  // namespace

void HostSharedStatus::publish_server_state(const proto::ServerState& s) { state::publish_host_server(shared_, s); }

void HostSharedStatus::set_code(std::optional<std::uint32_t> code) {
  shared_.modify_and_notify([&](state::StatusView& v) { v.host.code = code; });
}

// Appends without looking for the same session, so an id published twice stands twice until
// remove_controller drops both.
void HostSharedStatus::publish_controller(const link::host::ControllerEntry& e) {
  shared_.modify_and_notify([&](state::StatusView& v) { v.host.controllers.push_back(to_state(e)); });
}

void HostSharedStatus::remove_controller(std::uint64_t session_id) {
  shared_.modify_and_notify([&](state::StatusView& v) { erase_session(v.host.controllers, session_id); });
}

void HostSharedStatus::add_request(const link::host::ControllerEntry& e) {
  shared_.modify_and_notify([&](state::StatusView& v) {
    // Erasing first lets a repeated request replace the old one and move to the end: sessions 1,
    // 2, then 1 again leave 2, 1.
    erase_session(v.host.requests, e.session_id);
    v.host.requests.push_back(to_state(e));
  });
}

}  // namespace tessary::app::host
