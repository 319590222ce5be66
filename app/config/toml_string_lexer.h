#pragma once
// The one reader of TOML string syntax in config.toml's handling: the statement scanner and the
// structure check both find a string's end here, so they cannot see a string end at different
// places (that once let a deep key past the check).

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::app::config {

struct TomlStringToken {
  std::size_t end = 0;       // after the closing quote(s), or where the string was cut off
  std::size_t body = 0;      // the text between the quotes: [body, body_end)
  std::size_t body_end = 0;
  bool basic = false;        // "..." and """...""": backslash escapes apply
  bool multi_line = false;   // """...""" and '''...'''
  bool closed = false;       // false: a line end (one-line forms) or the end of the text cut it off
};

// Reads the string that opens at t[i], which must be a quote. A multi-line string closes at the
// first run of three or more of its quotes; up to two more quotes in that run are its own text's
// last characters. A backslash in a basic string takes the next byte with it, except that of the
// one-line form it can't take the line end. An unclosed string stops at the line end (one-line)
// or at the end of the text: the parser refuses the text there and reads nothing after it.
TomlStringToken lex_toml_string(std::string_view t, std::size_t i);

// The value of a one-line basic string's body, escapes resolved. Meant for text the parser has
// accepted; anything else still yields some text without reading outside the body.
std::string unescape_toml_basic(std::string_view body);

}  // namespace tessary::app::config
