/*
 * Decides whether an upgrade request may become a console connection. A token is made from random
 * bytes and kept as hex text; a request passes when its path carries that token and its Origin is
 * on a short list. The checks hold no state and do no logging: the escaped form of a refused
 * Origin is only returned as text.
 */
#include "app/console/check.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tessary::app::console {

Result<ConsoleToken> ConsoleToken::generate() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // The call may deliver fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is repeated.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os("getrandom", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return from_bytes(bytes);
}

ConsoleToken ConsoleToken::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  ConsoleToken t;
  // High half first: byte 0xa7 becomes the characters a and 7.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    t.hex_[2 * i] = kHex[bytes[i] >> 4];
    t.hex_[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return t;
}

bool console_path_ok(std::string_view target, const ConsoleToken& token) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  std::string_view tok = token.text();
  // The length is checked first, which keeps the comparison below within the path: 33 characters
  // for a token of 32.
  if (path.size() != tok.size() + 1 || path[0] != '/') return false;
  // Every byte is looked at, so the time taken says nothing about how much of a guess was right.
  return CRYPTO_memcmp(path.data() + 1, tok.data(), tok.size()) == 0;
}

std::optional<std::string_view> usable_origin(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  for (char c : *raw) {
    // Made unsigned first, as a plain char may be negative for bytes from 0x80 up and would pass
    // for a control character.
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  return raw;
}

bool console_origin_allowed(std::string_view origin, std::uint16_t listener_port) {
  // Whole strings are compared, so another port, a trailing slash or different letter case doesn't
  // match.
  return origin == kAppOrigin || origin == kAppWebOrigin || origin == kAppPlainOrigin ||
         origin == fmt::format("http://127.0.0.1:{}", listener_port);
}

bool console_request_allowed(std::string_view target, std::optional<std::string_view> raw_origin,
                             const ConsoleToken& token, std::uint16_t listener_port) {
  bool path_ok = console_path_ok(target, token);
  auto origin = usable_origin(raw_origin);
  // A missing or unusable Origin refuses the request even when the token is right.
  return path_ok && origin && console_origin_allowed(*origin, listener_port);
}

std::string origin_log_form(std::optional<std::string_view> raw_origin) {
  // Unquoted, so it differs from a header whose value is the word none.
  if (!raw_origin) return "none";
  std::string out = "\"";
  for (char c : *raw_origin) {
    auto b = static_cast<unsigned char>(c);
    // Escaped so that a quote inside the value can't look like its end.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7f) {
      // Raw bytes from the network stay out of the log as they are.
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tessary::app::console
