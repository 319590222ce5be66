#include "app/config/toml_depth.h"

#include <algorithm>
#include <vector>

#include "app/config/toml_string_lexer.h"

namespace tessary::app::config {

// Looks at the structure only: strings and comments are skipped, dots are counted where keys
// stand (a line's start, a table header, after `{` or a `,` inside an inline table), brackets and
// braces where values nest. Strings end where the scanner's end (one lexer for both): one read as
// ending too late would hide what follows it from the check, one ending too early would turn its
// text into structure.
std::optional<TomlDepthFault> toml_too_deep(std::string_view t) {
  std::vector<char> open;  // 'h' table header, '[' array, '{' inline table
  bool in_key = true;
  std::size_t parts = 1;
  auto fault = [&](std::size_t at, const char* kind) {
    const std::size_t line_start = at == 0 ? 0 : t.rfind('\n', at - 1) + 1;  // npos + 1 == 0
    const auto lines = static_cast<std::size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    return TomlDepthFault{lines + 1, at - line_start + 1, kind};
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\n') {
      if (open.empty()) {
        in_key = true;
        parts = 1;
      }
    } else if (c == '#') {
      while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      i = lex_toml_string(t, i).end - 1;
    } else if (c == '=') {
      in_key = false;
    } else if (c == '.' && in_key) {
      if (++parts > kMaxKeyParts) return fault(i, "key with too many parts");
    } else if (c == '[') {
      if (in_key && open.empty()) {
        open.push_back('h');
        if (i + 1 < t.size() && t[i + 1] == '[') ++i;
      } else {
        open.push_back('[');
      }
    } else if (c == '{') {
      open.push_back('{');
      in_key = true;
      parts = 1;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) {
        const bool header = open.back() == 'h';
        open.pop_back();
        if (header && i + 1 < t.size() && t[i + 1] == ']') ++i;
      }
      in_key = false;
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      in_key = true;
      parts = 1;
    }
    if (open.size() > kMaxNesting) return fault(i, "values nested too deeply");
  }
  return std::nullopt;
}

}  // namespace tessary::app::config
