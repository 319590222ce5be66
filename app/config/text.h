#pragma once
// Small text helpers of the configuration code.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::app::config {

// Without ASCII white space at both ends.
std::string_view trim(std::string_view s);
// Without Unicode White_Space at both ends (bytes that aren't UTF-8 are kept).
std::string_view trim_unicode(std::string_view s);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);
std::string ascii_lower(std::string_view s);
bool is_hex64(std::string_view s);

}  // namespace tessary::app::config
