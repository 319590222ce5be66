/*
 * Turns command-line flags into a set of hooks, then judges client frames against them. The parser
 * only fills the struct; the verdict function decodes a frame and returns what to do, leaving
 * closing, dropping or waiting to its caller. The vanish hook is the exception, ending the process
 * on the spot. Frames other than registrations and rekeys pass without delay.
 */
#include "relay/test_hooks.h"

#include <charconv>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "proto/relay.h"

namespace tessary::relay {

HookVerdict registration_hook(const RegistrationHooks& hooks, std::span<const std::uint8_t> frame) {
  HookVerdict v;
  auto msg = proto::decode_client_msg(frame);
  if (!msg) return v;  // the dispatcher answers malformed frames itself
  if (std::holds_alternative<proto::ClientMsg::Register>(msg->v)) {
    // Gone as a crashed relay is: no close is sent, the host learns of it by its idle time-out.
    if (hooks.vanish_on_register) std::_Exit(0);
    // With several of these set, refusing wins over ending the stream, and that over withholding.
    if (hooks.refuse_register) {
      v.kind = HookVerdict::Kind::close;
      v.reason = *hooks.refuse_register;
    } else if (hooks.end_stream_on_register) {
      v.kind = HookVerdict::Kind::end_stream;
    } else if (hooks.withhold_registered) {
      v.kind = HookVerdict::Kind::drop;
    }
  } else if (std::holds_alternative<proto::ClientMsg::Rekey>(msg->v)) {
    if (hooks.withhold_rekeyed) v.kind = HookVerdict::Kind::drop;
    v.delay = hooks.rekey_delay;
  }
  return v;
}

Result<bool> parse_registration_hook(RegistrationHooks& hooks, const std::vector<std::string_view>& args,
                                     std::size_t& i) {
  std::string_view a = args[i];
  if (a == "--withhold-registered") {
    hooks.withhold_registered = true;
  } else if (a == "--end-stream-on-register") {
    hooks.end_stream_on_register = true;
  } else if (a == "--vanish-on-register") {
    hooks.vanish_on_register = true;
  } else if (a == "--withhold-rekeyed") {
    hooks.withhold_rekeyed = true;
  } else if (a == "--refuse-register" || a == "--rekey-delay-ms") {
    if (i + 1 >= args.size()) return failf("{} wants a value", a);
    // Leaves i on the value, so a caller that steps i once per argument goes on at the next flag.
    std::string_view v = args[++i];
    if (a == "--refuse-register") {
      hooks.refuse_register = std::string(v);
    } else {
      unsigned ms = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      // Both checks are needed: "250ms" parses as 250 without an error but stops at the m, while
      // "-5" or an empty value fails outright.
      if (ec != std::errc() || p != v.data() + v.size()) return failf("{} wants a number, got {:?}", a, v);
      hooks.rekey_delay = std::chrono::milliseconds(ms);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace tessary::relay
