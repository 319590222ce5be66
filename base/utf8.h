#pragma once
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

}  // namespace tessary
