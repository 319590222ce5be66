/*
 * Turns the relay's command line into a CommandLine, whose `server` part is what the server starts
 * with. One pass over the arguments offers each to the registration hooks, then to the options
 * handled here, then to the controller hooks; whoever takes an option also moves the shared index
 * past its value. The first bad argument ends the parse with an error. Rules that join several
 * options are applied after the loop, so they hold in whatever order the options were given.
 */
#include "relay/options.h"

#include <charconv>

#include "relay/controller_hooks.h"

namespace tessary::relay {
namespace {

// The whole text has to be the number. `from_chars` stops at the first character it can't use, so
// "80x" leaves `p` short of the end and is refused, as is an empty text. A value too large for T
// is an error and doesn't wrap: 70000 is no port.
template <class T>
Result<T> number(std::string_view flag, std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return failf("{} wants a number, got {:?}", flag, text);
  return v;
}

// Two digits make a byte: "0aff" gives 0x0a, 0xff. An empty text gives no bytes and is no error.
// The even length is checked first, because the loop reads two characters at a time.
Result<std::vector<std::uint8_t>> hex_bytes(std::string_view flag, std::string_view text) {
  if (text.size() % 2) return failf("{} wants an even number of hex digits", flag);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // A pair such as "1g" parses as 1 with a character left over, so the end has to be checked as
    // well as the error. It also refuses a "0x" prefix.
    if (ec != std::errc() || p != text.data() + i + 2) return failf("{} wants hex digits", flag);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace

Result<link::quic::Address> parse_socket_address(std::string_view text) {
  // The last colon separates the port, so that an IPv6 address keeps its own: "[::1]:7380" splits
  // into "[::1]" and "7380".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return failf("{:?} is not ADDR:PORT", text);
  std::string_view host = text.substr(0, colon);
  // The brackets are optional. The size check comes first because the host may be empty, as in
  // ":80", and an empty view has no front or back to look at.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = proto::IpAddr::parse(host);
  if (!ip) return failf("{:?} is not an IP address", host);
  auto port = number<std::uint16_t>("the port", text.substr(colon + 1));
  if (!port) return fail(port.error());
  return link::quic::Address{*ip, *port};
}

Result<CommandLine> parse_options(const std::vector<std::string_view>& args) {
  CommandLine cl;
  // The default is loopback: the relay can't be reached from other machines unless --listen says
  // so. The text is a constant that parses, hence no check.
  cl.server.listen = *parse_socket_address("127.0.0.1:7380");
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      cl.help = true;
      // Returns at once, so later arguments and the checks after the loop can't turn a request for
      // help into an error; a bad argument before it still does.
      return cl;
    }
    // Moves `i` on, so the loop doesn't read the value as an option. The next argument is taken
    // whatever it looks like: "--cert --key" names a file called "--key".
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return failf("{} wants a value", a);
      return args[++i];
    };
    // Two answers in one: an error when a hook's argument is bad, otherwise whether a hook took
    // the argument. If none did, the options below get their turn.
    auto hook = parse_registration_hook(cl.server.registration, args, i);
    if (!hook) return fail(hook.error());
    if (*hook) continue;
    if (a == "--hello-withhold") {
      cl.server.hello_withhold = true;
    } else if (a == "--drop-datagrams") {
      cl.server.drop_datagrams = true;
    } else if (a == "--stall-lanes") {
      cl.server.stall_lanes = true;
    } else if (a == "--require-login") {
      cl.server.require_login = true;
    } else if (a == "--hello-login-flag") {
      cl.server.hello_login_flag = true;
    } else if (a == "--listen" || a == "--cert" || a == "--key" || a == "--threads" || a == "--hello-versions" ||
               a == "--hello-chosen" || a == "--hello-features" || a == "--hello-delay-ms" || a == "--lane-delay-ms" || a == "--reply-limit-ms" || a == "--max-connections" ||
               a == "--max-per-address" || a == "--buffer-budget-mib" || a == "--inject" || a == "--accounts" ||
               a == "--hello-raw" || a == "--request-limits") {
      // An option added to the list above needs its own branch here; without one it falls to the
      // last `else` and is read as hex.
      auto v = value();
      if (!v) return fail(v.error());
      if (a == "--listen") {
        auto addr = parse_socket_address(*v);
        if (!addr) return fail(addr.error());
        cl.server.listen = *addr;
      } else if (a == "--cert") {
        cl.server.cert_file = std::string(*v);
      } else if (a == "--key") {
        cl.server.key_file = std::string(*v);
      } else if (a == "--accounts") {
        cl.server.accounts_file = std::string(*v);
      } else if (a == "--threads") {
        auto n = number<unsigned>(a, *v);
        if (!n || *n == 0) return fail("--threads wants a positive number");
        cl.threads = *n;
      } else if (a == "--request-limits") {
        // CONN_BURST:CONN_RATE:ADDR_BURST:ADDR_RATE, all positive.
        std::uint32_t n[4] = {};
        std::string_view rest = *v;
        // Takes one number per pass, so "20:5:40:10" fills `n` with 20, 5, 40, 10. The last pass
        // takes all that is left, so a fifth number leaves a colon in the text and is refused.
        for (int i = 0; i < 4; ++i) {
          auto colon = i < 3 ? rest.find(':') : rest.size();
          auto part = number<std::uint32_t>(a, rest.substr(0, colon));
          // The missing colon needs its own check: in "20:5" the second pass still reads a valid
          // 5. It also has to come before `rest` moves on, since `npos + 1` wraps to 0 and would
          // leave `rest` where it was.
          if (colon == std::string_view::npos || !part || *part == 0)
            return fail("--request-limits wants four positive numbers, BURST:RATE:BURST:RATE");
          n[i] = *part;
          rest = i < 3 ? rest.substr(colon + 1) : std::string_view{};
        }
        cl.server.request_limits = {double(n[0]), double(n[1]), double(n[2]), double(n[3])};
      } else if (a == "--hello-versions") {
        auto colon = v->find(':');
        if (colon == std::string_view::npos) return fail("--hello-versions wants MIN:MAX");
        auto lo = number<std::uint16_t>(a, v->substr(0, colon));
        auto hi = number<std::uint16_t>(a, v->substr(colon + 1));
        if (!lo || !hi) return fail("--hello-versions wants MIN:MAX");
        cl.server.hello_min = *lo;
        cl.server.hello_max = *hi;
      } else if (a == "--hello-chosen") {
        // "none" leaves the chosen version unset, which no number can express.
        if (*v == "none") {
          cl.server.hello_chosen.reset();
        } else {
          auto n = number<std::uint16_t>(a, *v);
          if (!n) return fail(n.error());
          cl.server.hello_chosen = *n;
        }
      } else if (a == "--hello-features") {
        auto n = number<std::uint64_t>(a, *v);
        if (!n) return fail(n.error());
        cl.server.hello_features = *n;
      } else if (a == "--hello-delay-ms") {
        auto n = number<unsigned>(a, *v);
        if (!n) return fail(n.error());
        cl.server.hello_delay = std::chrono::milliseconds(*n);
      } else if (a == "--lane-delay-ms") {
        auto n = number<unsigned>(a, *v);
        if (!n) return fail(n.error());
        cl.server.lane_delay = std::chrono::milliseconds(*n);
      } else if (a == "--max-connections" || a == "--max-per-address") {
        auto n = number<std::size_t>(a, *v);
        if (!n || *n == 0) return failf("{} wants a positive number", a);
        (a == "--max-connections" ? cl.server.max_connections : cl.server.max_connections_per_address) = *n;
      } else if (a == "--buffer-budget-mib") {
        auto n = number<std::uint32_t>(a, *v);
        if (!n || *n == 0) return fail("--buffer-budget-mib wants a positive number");
        // Widened to 64 bits before the shift, so that even the largest 32-bit count of MiB fits;
        // 64 becomes 67,108,864 bytes.
        cl.server.buffer_budget = std::uint64_t{*n} << 20;
      } else if (a == "--reply-limit-ms") {
        auto n = number<unsigned>(a, *v);
        if (!n || *n == 0) return fail("--reply-limit-ms wants a positive number");
        cl.server.reply_limit = std::chrono::milliseconds(*n);
      } else {
        auto b = hex_bytes(a, *v);
        if (!b) return fail(b.error());
        // --hello-raw holds one value, the last given; each --inject adds another to the list, in
        // command-line order.
        if (a == "--hello-raw") {
          cl.server.hello_raw = std::move(*b);
        } else {
          cl.server.inject.push_back(std::move(*b));
        }
      }
    } else if (auto hook = take_controller_hook(args, i, cl.server.controller_hooks, cl.server.inject)) {
      // The outer value says that the argument was a controller hook, the inner one whether it was
      // well formed.
      if (!*hook) return fail(hook->error());
    } else {
      return failf("unknown option {:?}", a);
    }
  }
  // Signing in is announced through feature bit 0.
  if (cl.server.require_login) cl.server.hello_features |= 1;
  // True when just one of the two was given.
  if (cl.server.cert_file.has_value() != cl.server.key_file.has_value())
    return fail("--cert and --key go together");
  return cl;
}

}  // namespace tessary::relay
