#pragma once
// Faults the controller's tests ask of the relay: answers it withholds, a frame from a file sent
// after the hello (a body too long for an argument), and the control stream ended after the
// hello. None is on unless named on the command line.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/relay.h"

namespace tessary::relay {

struct ControllerHooks {
  bool withhold_connect = false;  // --withhold-connect: Connect goes unanswered
  bool withhold_account = false;  // --withhold-account: Login and AccountToken go unanswered
  bool end_after_hello = false;   // --end-after-hello: the control stream finishes after the hello

  // Whether the relay keeps quiet about this message.
  bool withholds(const proto::ClientMsg& m) const;
};

// Takes the hook option at args[i], moving i past its value; nullopt when args[i] is not one.
// --inject-file FILE appends the file's bytes to `inject`, the frames sent after the hello.
std::optional<Status> take_controller_hook(const std::vector<std::string_view>& args, std::size_t& i,
                                           ControllerHooks& hooks, std::vector<std::vector<std::uint8_t>>& inject);

}  // namespace tessary::relay
