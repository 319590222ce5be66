#pragma once
// The console WebSocket's admission rules, apart from any socket: the per-process token that
// the address carries, and the check of an upgrade request's path and Origin.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary::app::console {

// Where the application shell's web view serves the front end: the custom scheme (WebKitGTK), and
// the local host name's secure and plain forms (Chromium serves the pages at the secure one).
inline constexpr std::string_view kAppOrigin = "tessary://app";
inline constexpr std::string_view kAppWebOrigin = "https://tessary.localhost";
inline constexpr std::string_view kAppPlainOrigin = "http://tessary.localhost";

// 16 random bytes as 32 lower-case hex digits. It is a secret: it never goes into a log line.
class ConsoleToken {
 public:
  static constexpr std::size_t kLength = 32;
  // From the kernel's secure random source.
  static Result<ConsoleToken> generate();
  static ConsoleToken from_bytes(const std::array<std::uint8_t, 16>& bytes);
  std::string_view text() const { return {hex_.data(), hex_.size()}; }

 private:
  std::array<char, kLength> hex_{};
};

// The path of a request target (the query removed, empty meaning "/") is "/" and the token,
// compared in constant time and case-sensitively.
bool console_path_ok(std::string_view target, const ConsoleToken& token);

// An Origin header holding anything but tabs and visible ASCII counts as absent.
std::optional<std::string_view> usable_origin(std::optional<std::string_view> raw);

// One of the shell's origins above, or the plain-HTTP origin of the listener's own address, which only a page
// that this process lets through could have (browser tests route it inside the browser).
bool console_origin_allowed(std::string_view origin, std::uint16_t listener_port);

// Both rules together: true when the request may be upgraded.
bool console_request_allowed(std::string_view target, std::optional<std::string_view> raw_origin,
                             const ConsoleToken& token, std::uint16_t listener_port);

// The Origin as the refusal's log line shows it: quoted with escapes, or none.
std::string origin_log_form(std::optional<std::string_view> raw_origin);

}  // namespace tessary::app::console
