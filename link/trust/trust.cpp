/*
 * Turns a fingerprint setting into 32 bytes and back into hex, and remembers which fingerprint
 * belongs to an endpoint. Parsing drops the separators first and counts afterwards, so the limit
 * of 64 concerns digits alone. The store keeps one pair under mu_ but calls the backend with the
 * mutex released, so backend functions must cope with concurrent calls themselves.
 */
#include "link/trust/trust.h"

namespace tessary::link {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted_char(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\0': return "'\\0'";
  }
  // Taken as unsigned because a plain char may be signed, and bytes from 0x80 up would then
  // compare as below 0x20.
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) return fmt::format("'\\u{{{:x}}}'", u);
  return fmt::format("'{}'", c);
}

}  // namespace

Result<std::optional<Fingerprint>> parse_fingerprint(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') continue;
    if (hex_value(c) < 0) {
      // Show the whole UTF-8 character, not one byte of it.
      std::size_t n = 1;
      unsigned char u = static_cast<unsigned char>(c);
      // The lead byte tells the length: 0xc3 gives 2, 0xe2 gives 3. substr stops at the end of the
      // text if the character is cut short.
      if (u >= 0xc0) n = u >= 0xf0 ? 4 : u >= 0xe0 ? 3 : 2;
      std::string shown = u >= 0x80 ? "'" + std::string(text.substr(i, n)) + "'" : quoted_char(c);
      return failf("the server certificate fingerprint contains {}: expected 64 hex digits", shown);
    }
    digits.push_back(c);
  }
  if (digits.empty()) return std::optional<Fingerprint>{};
  if (digits.size() != 64)
    return failf("the server certificate fingerprint must be 64 hex digits, got {}", digits.size());
  Fingerprint fp;
  // The first digit of a pair is the high half: "a1" gives 10 << 4 | 1 = 161.
  for (std::size_t i = 0; i < 32; ++i)
    fp[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  return std::optional<Fingerprint>{fp};
}

std::string fingerprint_hex(const Fingerprint& fp) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (auto b : fp) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

std::optional<Fingerprint> TrustStore::lookup(std::string_view endpoint) {
  if (backend_.lookup) {
    if (auto fp = backend_.lookup(endpoint)) {
      std::lock_guard lock(mu_);
      // Replaces the pair held before, whatever its endpoint, so this answer still stands if the
      // backend later has none.
      pair_.emplace(std::string(endpoint), *fp);
      return fp;
    }
  }
  std::lock_guard lock(mu_);
  if (pair_ && pair_->first == endpoint) return pair_->second;
  return std::nullopt;
}

void TrustStore::remember(std::string_view endpoint, const Fingerprint& fp) {
  {
    std::lock_guard lock(mu_);
    pair_.emplace(std::string(endpoint), fp);
  }
  if (backend_.remember) backend_.remember(endpoint, fp);
}

}  // namespace tessary::link
