#pragma once
// Test hooks around a host's registration and rekeys: the relay holds back or refuses its
// answers so that tests reach the host's waiting and failure paths.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::relay {

struct RegistrationHooks {
  bool withhold_registered = false;             // a registration is read and never answered
  std::optional<std::string> refuse_register;   // a registration closes the connection with this reason
  bool end_stream_on_register = false;           // a registration ends our control stream, no close
  bool vanish_on_register = false;               // a registration ends the process, closing nothing
  bool withhold_rekeyed = false;                 // rekey requests are read and ignored
  std::chrono::milliseconds rekey_delay{0};      // a rekey request is handled this late
};

// What the relay does with one client frame before its normal handling.
struct HookVerdict {
  enum class Kind : std::uint8_t { pass, drop, close, end_stream } kind = Kind::pass;
  std::chrono::milliseconds delay{0};  // pass, after this long
  std::string reason;                  // close
};

HookVerdict registration_hook(const RegistrationHooks& hooks, std::span<const std::uint8_t> frame);

// Takes the hook flag at args[i] (and its value, moving i past it); false when args[i] is no
// hook of this file.
Result<bool> parse_registration_hook(RegistrationHooks& hooks, const std::vector<std::string_view>& args,
                                     std::size_t& i);

inline constexpr const char* kRegistrationHooksUsage =
    "  --withhold-registered    never answer a host's registration\n"
    "  --refuse-register TEXT   close a registering host's connection with this reason\n"
    "  --end-stream-on-register end the control stream to a registering host, leave the connection\n"
    "  --vanish-on-register     exit at a host's registration without closing its connection\n"
    "  --withhold-rekeyed       ignore rekey requests\n"
    "  --rekey-delay-ms N       handle a rekey request this late\n";

}  // namespace tessary::relay
