/*
 * Trims, cuts, lower-cases and checks text byte by byte, independent of the locale; only
 * first_chars, through decode_at, steps by whole UTF-8 characters.
 */
#include "app/config/text.h"

#include <cstdint>

#include "base/utf8.h"

namespace tessary::app::config {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The code point that starts at s[i] and its length; invalid bytes count as themselves.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as one byte, so the loop below never reads
  // past s.
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  // Keeps the lead byte's payload bits: for C3 A9 the mask is 0x1f, which leaves 3, and 3 << 6 |
  // 0x29 gives 0xE9.
  std::uint32_t cp = c & (0x3f >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode(std::string_view s) { return trim_white_space(s); }

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, len = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    decode_at(s, i, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Upper-case digits are refused, so such text must go through ascii_lower first.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tessary::app::config
