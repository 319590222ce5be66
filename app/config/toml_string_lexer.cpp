/*
 * Finds where a TOML string ends, and separately resolves the escapes of a basic string's body.
 * lex_toml_string only reports positions in the text it was given; callers cut out the body and
 * pass it to unescape_toml_basic if the token is basic.
 */
#include "app/config/toml_string_lexer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/utf8.h"

namespace tessary::app::config {

TomlStringToken lex_toml_string(std::string_view t, std::size_t i) {
  TomlStringToken s;
  const char q = t[i];
  s.basic = q == '"';
  // An empty one-line string has just two quotes in a row, so it fails this test and closes at its
  // second quote.
  s.multi_line = t.substr(i, 3) == std::string_view(s.basic ? "\"\"\"" : "'''");
  std::size_t j = i + (s.multi_line ? 3 : 1);
  s.body = j;
  if (s.multi_line) {
    while (j < t.size()) {
      if (s.basic && t[j] == '\\') {
        // This can step past the end when the backslash is the last byte; the min after the loops
        // brings j back.
        j += 2;  // an escaped quote, or a line-ending backslash with its line end
      } else if (t[j] == q) {
        std::size_t run = 1;
        while (j + run < t.size() && t[j + run] == q) ++run;
        if (run >= 3) {
          // A sixth quote is not the string's: the parser refuses it where it stands.
          const std::size_t taken = std::min<std::size_t>(run, 5);
          // The last three quotes of the run close the string. In `"""a"""""` the run of five
          // starts at 4, so body_end is 6, end is 9 and the body is `a""`.
          s.body_end = j + taken - 3;
          s.end = j + taken;
          s.closed = true;
          return s;
        }
        j += run;
      } else {
        ++j;
      }
    }
  } else {
    while (j < t.size() && t[j] != q && t[j] != '\n') {
      if (s.basic && t[j] == '\\' && j + 1 < t.size() && t[j + 1] != '\n') ++j;
      ++j;
    }
    if (j < t.size() && t[j] == q) {
      s.body_end = j;
      s.end = j + 1;
      s.closed = true;
      return s;
    }
  }
  s.end = std::min(j, t.size());
  s.body_end = s.end;
  return s;
}

std::string unescape_toml_basic(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i++];
    if (c != '\\' || i >= body.size()) {
      out.push_back(c);
      continue;
    }
    const char e = body[i++];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'u':
      case 'U': {
        const std::size_t digits = std::min<std::size_t>(e == 'u' ? 4 : 8, body.size() - i);
        std::uint32_t cp = 0;
        i = static_cast<std::size_t>(std::from_chars(body.data() + i, body.data() + i + digits, cp, 16).ptr - body.data());
        out += u32_to_utf8(std::u32string(1, static_cast<char32_t>(cp)));
        break;
      }
      default: out.push_back(e);  // \" and \\ (the parser refuses any other)
    }
  }
  return out;
}

}  // namespace tessary::app::config
