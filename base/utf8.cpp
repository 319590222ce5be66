/*
 * Checks, repairs, decodes and encodes UTF-8, and trims white space by code point. valid_at holds
 * the rules for a well-formed sequence; the validity check, the sanitizer and next_code_point step
 * through their input by the length it returns. utf8_to_u32 sanitizes first and so decodes without
 * checks, while trim_white_space builds on next_code_point. There is no shared state.
 */
#include "base/utf8.h"

#include <cstdint>

namespace tessary {
namespace {

// Length of the valid sequence at s[i], or 0 when it is invalid; `bad` gets how many bytes
// form the maximal invalid subpart to replace.
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t& bad) {
  // Reads s[i] at once, so i must be below s.size(); the callers test that. The cast keeps bytes
  // from 0x80 up from turning negative where char is signed.
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // Only the second byte's range depends on the lead. E0 80 80 would be an over-long U+0000, so E0
  // needs at least A0; ED A0 80 would be the surrogate U+D800, so ED stops at 9F; F4 8F BF BF is
  // U+10FFFF, the last code point.
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xbf)) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the loop fails at 41 with bad at 2, so E2 82
    // becomes one U+FFFD and 41 is read afresh.
    bad = k + 1;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = valid_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad;
    std::size_t n = valid_at(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::u32string utf8_to_u32(std::string_view raw) {
  // After this step no sequence is cut short, so valid[i + k] below stays in range and a lead byte
  // alone gives the length.
  std::string valid = sanitize_utf8(raw);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto b = static_cast<std::uint8_t>(valid[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3f);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // The end of the text and a malformed sequence both give nullopt; a caller tells them apart by
  // comparing i with s.size().
  if (i >= s.size()) return std::nullopt;
  std::size_t bad;
  std::size_t n = valid_at(s, i, bad);
  if (n == 0) return std::nullopt;
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  char32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1f) : n == 3 ? (b(0) & 0x0f) : (b(0) & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (b(k) & 0x3f);
  i += n;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0, end = 0;  // the text kept is [begin, end)
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    auto cp = next_code_point(s, i);
    // next_code_point left i where it was, so without this step the loop would never end.
    if (!cp) ++i;  // an invalid byte is kept like any other character
    if (cp && is_unicode_white_space(*cp)) continue;
    if (!seen) begin = at;
    seen = true;
    // White space never moves end, so inner spaces are kept only once a later character follows: "
    // a b " ends with begin 1 and end 4, giving "a b".
    end = i;
  }
  return seen ? s.substr(begin, end - begin) : s.substr(s.size());
}

}  // namespace tessary
