#pragma once
#include <string>
#include <string_view>

namespace tessary {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD, one per maximal invalid subpart.
std::string sanitize_utf8(std::string_view s);

}  // namespace tessary
