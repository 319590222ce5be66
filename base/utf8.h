#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD, one per maximal invalid subpart.
std::string sanitize_utf8(std::string_view s);

// Code points of `s`, invalid sequences read as U+FFFD; and back to UTF-8.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);
// The code point that starts at s[i], advancing i past it; nullopt (i unchanged) for anything
// that isn't a well-formed sequence: over-long forms, surrogates, values past U+10FFFF, stray or
// missing continuation bytes.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);
// Without White_Space characters at either end. Bytes that aren't valid UTF-8 are not white
// space, so they stay.
std::string_view trim_white_space(std::string_view s);

}  // namespace tessary
