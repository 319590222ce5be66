#pragma once
// What the agent should have stored but couldn't get while its pipe was down: the newest
// console identity (its protected text) and the newest devices list (plain, prepared when it
// is sent). It has no lock of its own: its owner's host lock guards it, so that a list kept
// here never overtakes a newer one sent directly.

#include <optional>
#include <string>
#include <vector>

#include "app/config/devices.h"

namespace tessary::rt {
template <class T>
class Channel;
}
namespace tessary::app::service {
struct ToAgent;
}

namespace tessary::app::shell {

class AgentBacklog {
 public:
  bool empty() const { return !identity_ && !devices_; }
  // Replaces a waiting identity, whose text is wiped.
  void keep_identity(const std::string& protected_text);
  void drop_identity();
  // Replaces a waiting list; the page loads the kept one meanwhile.
  void keep_devices(std::vector<config::Device> plain);
  void drop_devices() { devices_.reset(); }
  const std::optional<std::vector<config::Device>>& devices() const { return devices_; }
  // Puts all that waits on `agent`, the devices prepared now, so the other accounts' entries
  // are the file's as it is at this moment. Leaves nothing waiting.
  void send(rt::Channel<service::ToAgent>& agent);

 private:
  std::optional<std::string> identity_;
  std::optional<std::vector<config::Device>> devices_;
};

}  // namespace tessary::app::shell
