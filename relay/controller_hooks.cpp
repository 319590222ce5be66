/*
 * Reads the relay's fault options one argument at a time, then tells the dispatcher, message by
 * message, which replies to hold back. Switches only set booleans, while file contents collect in
 * a separate list.
 */
#include "relay/controller_hooks.h"

#include <fstream>
#include <iterator>
#include <string>

namespace tessary::relay {

bool ControllerHooks::withholds(const proto::ClientMsg& m) const {
  if (withhold_connect && std::holds_alternative<proto::ClientMsg::Connect>(m.v)) return true;
  return withhold_account && (std::holds_alternative<proto::ClientMsg::Login>(m.v) ||
                              std::holds_alternative<proto::ClientMsg::AccountToken>(m.v));
}

std::optional<Status> take_controller_hook(const std::vector<std::string_view>& args, std::size_t& i,
                                           ControllerHooks& hooks, std::vector<std::vector<std::uint8_t>>& inject) {
  const std::string_view a = args[i];
  if (a == "--withhold-connect") {
    hooks.withhold_connect = true;
  } else if (a == "--withhold-account") {
    hooks.withhold_account = true;
  } else if (a == "--end-after-hello") {
    hooks.end_after_hello = true;
  } else if (a == "--inject-file") {
    // With i = 3 the path is args[4], and i ends at 4, on the value itself. When the option is the
    // last argument, i stays put and an error comes back.
    if (i + 1 >= args.size()) return Status(failf("{} wants a value", a));
    const std::string path(args[++i]);
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status(failf("can't read {:?}", path));
    // Repeated options add further frames in command-line order.
    inject.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    return std::nullopt;
  }
  return Status{};
}

}  // namespace tessary::relay
