/*
 * Cuts TOML text into key/value entries and section headers without losing a byte: the pieces of
 * the statements, joined in order and followed by the trailer, give the text back. One position,
 * i_, is shared by the methods; each reads from it and leaves it after what it took, so the order
 * of the calls in run is the order of the syntax. Only keys are decoded, while values stay raw and
 * value() just finds where they end.
 */
#include "app/config/toml_scanner.h"

#include <algorithm>
#include <cctype>

#include "app/config/toml_chars.h"
#include "app/config/toml_string_lexer.h"

namespace tessary::app::config {
namespace {

// Splits already validated TOML text into statements. Positions only move forward, and every
// loop stops at the end of the text, so even text the validator let through by mistake can't
// make it run away.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void run(std::vector<TomlEntry>& root, std::vector<TomlSection>& sections, std::string& trailer) {
    // Collects blank lines, comment lines and indentation until a statement takes them as its
    // leading decoration.
    std::string decor;
    while (i_ < t_.size()) {
      std::size_t line = i_;
      std::size_t j = i_;
      while (j < t_.size() && is_toml_blank(t_[j])) ++j;
      if (j >= t_.size() || t_[j] == '\n' || t_[j] == '\r' || t_[j] == '#') {
        i_ = end_of_line(j);
        decor.append(t_.substr(line, i_ - line));
        continue;
      }
      decor.append(t_.substr(line, j - line));
      i_ = j;
      if (t_[j] == '[') {
        TomlSection s;
        s.decor = std::move(decor);
        // A moved-from string has unspecified content, so it is emptied before the next statement
        // collects into it.
        decor.clear();
        s.array = j + 1 < t_.size() && t_[j + 1] == '[';
        i_ = j + (s.array ? 2 : 1);
        s.path = key_path();
        skip_ws();
        // key_path stopped before the closing bracket(s). The min keeps i_ inside the text when
        // they are cut off, as substr below needs.
        i_ = std::min(t_.size(), i_ + (s.array ? 2 : 1));  // the closing bracket(s)
        i_ = end_of_line(i_);
        s.header_raw = std::string(t_.substr(j, i_ - j));
        sections.push_back(std::move(s));
      } else {
        TomlEntry e;
        e.decor = std::move(decor);
        decor.clear();
        std::size_t k0 = i_;
        e.key = key_path();
        std::size_t k1 = i_;
        while (k1 > k0 && is_toml_blank(t_[k1 - 1])) --k1;
        // key_path also skips the blanks after the key, so k1 was moved back over them. In `a .
        // "b.c" = 1` the path is a and b.c, key_raw is `a . "b.c"`, and between is ` = ` with both
        // its blanks.
        e.key_raw = std::string(t_.substr(k0, k1 - k0));
        skip_ws();
        if (i_ < t_.size() && t_[i_] == '=') ++i_;
        skip_ws();
        e.between = std::string(t_.substr(k1, i_ - k1));
        std::size_t v0 = i_;
        value();
        e.value_raw = std::string(t_.substr(v0, i_ - v0));
        std::size_t r0 = i_;
        i_ = end_of_line(i_);
        e.trailer = std::string(t_.substr(r0, i_ - r0));
        // An entry belongs to the latest header above it, or to the root when there is none yet.
        if (sections.empty())
          root.push_back(std::move(e));
        else
          sections.back().entries.push_back(std::move(e));
      }
    }
    // Decoration after the last statement has no statement to lead, so it goes to the caller
    // separately.
    trailer = std::move(decor);
  }

 private:
  // The position after the next line feed (or the end).
  std::size_t end_of_line(std::size_t p) const {
    while (p < t_.size() && t_[p] != '\n') ++p;
    return p < t_.size() ? p + 1 : p;
  }
  void skip_ws() {
    while (i_ < t_.size() && is_toml_blank(t_[i_])) ++i_;
  }
  // Blanks, line ends and comments, as allowed inside arrays.
  void skip_ws_nl_comments() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (is_toml_blank(c) || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // Reads a dotted key and returns its parts decoded, so `a."b.c"` gives two parts and not three.
  // Blanks around the dots are skipped.
  std::vector<std::string> key_path() {
    std::vector<std::string> parts;
    while (i_ < t_.size()) {
      skip_ws();
      if (i_ >= t_.size()) break;
      char c = t_[i_];
      if (c == '"' || c == '\'') {
        const TomlStringToken s = lex_toml_string(t_, i_);
        const std::string_view body = t_.substr(s.body, s.body_end - s.body);
        parts.push_back(s.basic ? unescape_toml_basic(body) : std::string(body));
        i_ = s.end;
      } else {
        std::size_t s = i_;
        while (i_ < t_.size() && is_toml_bare(t_[i_])) ++i_;
        // Nothing here can start a key part; stopping without a move leaves it to the caller to
        // get past this character.
        if (i_ == s) break;
        parts.emplace_back(t_.substr(s, i_ - s));
      }
      skip_ws();
      if (i_ < t_.size() && t_[i_] == '.') {
        ++i_;
        continue;
      }
      break;
    }
    return parts;
  }

  // Moves i_ past one value. Arrays and inline tables call it again for their elements, so the
  // recursion goes as deep as the value is nested.
  void value() {
    if (i_ >= t_.size()) return;
    char c = t_[i_];
    if (c == '"' || c == '\'') {
      i_ = lex_toml_string(t_, i_).end;
    } else if (c == '[') {
      ++i_;
      while (i_ < t_.size()) {
        // Comments have to go before the bracket test: in an array over several lines, a `]` after
        // `#` doesn't close it.
        skip_ws_nl_comments();
        if (i_ >= t_.size()) break;
        if (t_[i_] == ']') {
          ++i_;
          break;
        }
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        std::size_t before = i_;
        value();
        // A stray character such as `}` ends a scalar before it begins, so value() takes nothing;
        // this step keeps the loop moving.
        if (i_ == before) ++i_;
      }
    } else if (c == '{') {
      ++i_;
      while (i_ < t_.size()) {
        skip_ws();
        if (i_ >= t_.size()) break;
        if (t_[i_] == '}') {
          ++i_;
          break;
        }
        if (t_[i_] == ',') {
          ++i_;
          continue;
        }
        // The key is read only to get past it, since a quoted one may hold `=`, `,` or `}`.
        std::size_t before = i_;
        key_path();
        skip_ws();
        if (i_ < t_.size() && t_[i_] == '=') ++i_;
        skip_ws();
        value();
        if (i_ == before) ++i_;
      }
    } else {
      // Numbers, booleans and dates run to the next delimiter. A date followed by a blank needs a
      // second look: without it, the time in `1979-05-27 07:32:00Z` would land in the entry's
      // trailer.
      std::size_t s = i_;
      auto scalar_end = [&](char ch) {
        return is_toml_blank(ch) || ch == ',' || ch == ']' || ch == '}' || ch == '#' || ch == '\n' || ch == '\r';
      };
      while (i_ < t_.size() && !scalar_end(t_[i_])) ++i_;
      // A date and a time may be separated by one space: 1979-05-27 07:32:00Z.
      if (i_ - s == 10 && t_[s + 4] == '-' && t_[s + 7] == '-' && i_ + 3 < t_.size() && t_[i_] == ' ' &&
          std::isdigit(static_cast<unsigned char>(t_[i_ + 1])) && std::isdigit(static_cast<unsigned char>(t_[i_ + 2])) &&
          t_[i_ + 3] == ':') {
        ++i_;
        while (i_ < t_.size() && !scalar_end(t_[i_])) ++i_;
      }
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

void scan_toml_statements(std::string_view text, std::vector<TomlEntry>& root, std::vector<TomlSection>& sections,
                          std::string& trailer) {
  Scanner(text).run(root, sections, trailer);
}

}  // namespace tessary::app::config
