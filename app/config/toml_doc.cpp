#include "app/config/toml_doc.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "app/config/toml_string_lexer.h"

namespace tessary::app::config {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Splits already validated TOML text into statements. Positions only move forward, and every
// loop stops at the end of the text, so even text the validator let through by mistake can't
// make it run away.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void run(std::vector<TomlEntry>& root, std::vector<TomlSection>& sections, std::string& trailer) {
    std::string decor;
    while (i_ < t_.size()) {
      std::size_t line = i_;
      std::size_t j = i_;
      while (j < t_.size() && is_ws(t_[j])) ++j;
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
        decor.clear();
        s.array = j + 1 < t_.size() && t_[j + 1] == '[';
        i_ = j + (s.array ? 2 : 1);
        s.path = key_path();
        skip_ws();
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
        while (k1 > k0 && is_ws(t_[k1 - 1])) --k1;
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
        if (sections.empty())
          root.push_back(std::move(e));
        else
          sections.back().entries.push_back(std::move(e));
      }
    }
    trailer = std::move(decor);
  }

 private:
  // The position after the next line feed (or the end).
  std::size_t end_of_line(std::size_t p) const {
    while (p < t_.size() && t_[p] != '\n') ++p;
    return p < t_.size() ? p + 1 : p;
  }
  void skip_ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
  }
  // Blanks, line ends and comments, as allowed inside arrays.
  void skip_ws_nl_comments() {
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (is_ws(c) || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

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
        while (i_ < t_.size() && is_bare(t_[i_])) ++i_;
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

  void value() {
    if (i_ >= t_.size()) return;
    char c = t_[i_];
    if (c == '"' || c == '\'') {
      i_ = lex_toml_string(t_, i_).end;
    } else if (c == '[') {
      ++i_;
      while (i_ < t_.size()) {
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
        std::size_t before = i_;
        key_path();
        skip_ws();
        if (i_ < t_.size() && t_[i_] == '=') ++i_;
        skip_ws();
        value();
        if (i_ == before) ++i_;
      }
    } else {
      std::size_t s = i_;
      auto scalar_end = [&](char ch) {
        return is_ws(ch) || ch == ',' || ch == ']' || ch == '}' || ch == '#' || ch == '\n' || ch == '\r';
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

bool key_is(const std::vector<std::string>& key, std::string_view name) {
  return key.size() == 1 && key[0] == name;
}

// The rest of a statement's line (or a header line) must end the line before anything follows
// it; the last line of a file may have no line end at all.
void ensure_line_end(std::string& s) {
  if (s.empty() || s.back() != '\n') s.push_back('\n');
}

// Splits a decoration at its last blank line: the head keeps everything up to and including the
// first line end of the blank pair; the rest loses its leading line ends. Without a blank line
// the head is all of it.
std::pair<std::string, std::string> split_at_last_blank(const std::string& decor) {
  auto pos = decor.rfind("\n\n");
  if (pos == std::string::npos) return {decor, ""};
  std::string head = decor.substr(0, pos + 1);
  std::string rest = decor.substr(pos + 1);
  rest.erase(0, rest.find_first_not_of('\n') == std::string::npos ? rest.size() : rest.find_first_not_of('\n'));
  return {head, rest};
}

// The TOML library descends once per part of a dotted key, and once per nesting level, on the
// stack: a key of some ten thousand parts, well under the file's size limit, overflows it. A
// document beyond the bounds of kMaxKeyParts and kMaxNesting (no real one comes near) is refused
// before the library sees it.

struct DepthFault {
  std::size_t line = 1, column = 1;
  const char* kind = "";
};

// Looks at the structure only: strings and comments are skipped, dots are counted where keys
// stand (a line's start, a table header, after `{` or a `,` inside an inline table), brackets and
// braces where values nest. Strings end where the scanner's end (one lexer for both): one read as
// ending too late would hide what follows it from the check, one ending too early would turn its
// text into structure.
std::optional<DepthFault> too_deep(std::string_view t) {
  std::vector<char> open;  // 'h' table header, '[' array, '{' inline table
  bool in_key = true;
  std::size_t parts = 1;
  auto fault = [&](std::size_t at, const char* kind) {
    const std::size_t line_start = at == 0 ? 0 : t.rfind('\n', at - 1) + 1;  // npos + 1 == 0
    const auto lines = static_cast<std::size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    return DepthFault{lines + 1, at - line_start + 1, kind};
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

}  // namespace

struct TomlTree::Impl {
  toml::table table;
};

TomlTree::TomlTree() : impl_(std::make_unique<Impl>()) {}
TomlTree::TomlTree(TomlTree&&) noexcept = default;
TomlTree& TomlTree::operator=(TomlTree&&) noexcept = default;
TomlTree::~TomlTree() = default;

TomlValue TomlTree::root() const {
  if (!impl_) return {};
  return TomlValue(static_cast<const toml::node*>(&impl_->table));
}

Result<TomlTree> parse_toml(std::string_view text) {
  if (auto deep = too_deep(text))
    return failf("TOML parse error at line {}, column {}: {}", deep->line, deep->column, deep->kind);
  try {
    TomlTree tree;
    tree.impl_->table = toml::parse(text);
    return tree;
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    // The parser's details quote the text (a key, the character it saw). The file may not be
    // ours at all, a link to a system file say, so only the position and the kind are told.
    std::string_view d = e.description();
    constexpr std::string_view kScope = "Error while parsing ";
    std::string kind = "syntax error";
    if (d.starts_with(kScope)) {
      d.remove_prefix(kScope.size());
      kind = "invalid " + std::string(d.substr(0, d.find(':')));
    }
    return failf("TOML parse error at line {}, column {}: {}", b.line, b.column, kind);
  }
}

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  auto parsed = parse_toml(text);
  if (!parsed) return std::unexpected(parsed.error());
  TomlDocument d;
  // A byte-order mark belongs to the file, not to the first statement: tables moved into
  // another document must not carry it along.
  if (text.starts_with("\xEF\xBB\xBF")) {
    d.bom_ = true;
    text.remove_prefix(3);
  }
  Scanner(text).run(d.root_, d.sections_, d.trailer_);
  d.parsed_ = std::move(*parsed);
  d.parsed_text_ = d.render();
  return d;
}

std::string TomlDocument::render() const {
  std::string out = bom_ ? "\xEF\xBB\xBF" : "";
  auto entry = [&](const TomlEntry& e) {
    out += e.decor;
    out += e.key_raw;
    out += e.between;
    out += e.value_raw;
    out += e.trailer;
  };
  for (const auto& e : root_) entry(e);
  for (const auto& s : sections_) {
    out += s.decor;
    out += s.header_raw;
    for (const auto& e : s.entries) entry(e);
  }
  out += trailer_;
  return out;
}

const TomlTree& TomlDocument::values() const {
  // Sections are edited through references, so the cache is keyed by the rendered text.
  std::string text = render();
  if (!parsed_ || text != parsed_text_) {
    auto p = parse_toml(text);
    parsed_ = p ? std::move(*p) : TomlTree();
    parsed_text_ = std::move(text);
  }
  return *parsed_;
}

TopKind TomlDocument::top_kind(std::string_view name) const {
  for (const auto& e : root_) {
    if (e.key.empty() || e.key[0] != name) continue;
    if (e.key.size() > 1) return TopKind::Other;
    return !e.value_raw.empty() && e.value_raw[0] == '{' ? TopKind::InlineTable : TopKind::Value;
  }
  bool any = false;
  for (const auto& s : sections_) {
    if (s.path.empty() || s.path[0] != name) continue;
    if (s.path.size() == 1) return s.array ? TopKind::ArrayOfTables : TopKind::HeaderTable;
    any = true;
  }
  // Sub-tables alone define the table implicitly: it is a header table without a header yet.
  return any ? TopKind::HeaderTable : TopKind::Missing;
}

bool TomlDocument::has_root_key(std::string_view name) const {
  for (const auto& e : root_)
    if (key_is(e.key, name)) return true;
  return false;
}

bool TomlDocument::replace_root_value(std::string_view name, std::string value_text) {
  for (auto& e : root_) {
    if (key_is(e.key, name)) {
      e.value_raw = std::move(value_text);
      touched();
      return true;
    }
  }
  return false;
}

void TomlDocument::insert_root_key(std::string_view name, std::string value_text, std::string decor) {
  TomlEntry e;
  e.key_raw = toml_key(name);
  e.key = {std::string(name)};
  e.value_raw = std::move(value_text);
  if (!root_.empty()) {
    ensure_line_end(root_.back().trailer);
    e.decor = std::move(decor);
  } else if (!sections_.empty()) {
    // The head comments of the file belong to the first header; the part above its last blank
    // line stays at the top, above the new key.
    auto [head, rest] = split_at_last_blank(sections_.front().decor);
    e.decor = head + decor;
    sections_.front().decor = "\n" + rest;
  } else {
    std::string head = std::move(trailer_);
    trailer_.clear();
    if (!head.empty()) ensure_line_end(head);
    e.decor = head + decor;
  }
  root_.push_back(std::move(e));
  touched();
}

TomlSection* TomlDocument::header_table(std::string_view name) {
  for (auto& s : sections_)
    if (!s.array && key_is(s.path, name)) return &s;
  return nullptr;
}

const TomlSection* TomlDocument::header_table(std::string_view name) const {
  for (const auto& s : sections_)
    if (!s.array && key_is(s.path, name)) return &s;
  return nullptr;
}

TomlSection& TomlDocument::append_table(std::string_view name, std::string decor) {
  TomlSection s;
  s.decor = std::move(decor);
  s.path = {std::string(name)};
  s.header_raw = "[" + toml_key(name) + "]\n";
  std::vector<TomlSection> one;
  one.push_back(std::move(s));
  append_sections(std::move(one));
  return sections_.back();
}

void TomlDocument::set_key(TomlSection& s, std::string_view key, std::string value_text) {
  for (auto& e : s.entries) {
    if (key_is(e.key, key)) {
      e.value_raw = std::move(value_text);
      return;
    }
  }
  if (s.entries.empty())
    ensure_line_end(s.header_raw);
  else
    ensure_line_end(s.entries.back().trailer);
  TomlEntry e;
  e.key_raw = toml_key(key);
  e.key = {std::string(key)};
  e.value_raw = std::move(value_text);
  s.entries.push_back(std::move(e));
}

bool TomlDocument::remove_key(TomlSection& s, std::string_view key) {
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (key_is(it->key, key)) {
      s.entries.erase(it);
      return true;
    }
  }
  return false;
}

const TomlEntry* TomlDocument::find_key(const TomlSection& s, std::string_view key) {
  for (const auto& e : s.entries)
    if (key_is(e.key, key)) return &e;
  return nullptr;
}

void TomlDocument::remove_top(std::string_view name) {
  std::erase_if(root_, [&](const TomlEntry& e) { return !e.key.empty() && e.key[0] == name; });
  std::vector<TomlSection> kept;
  std::string carried;  // head comments of the file, when the first section goes
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    auto& s = sections_[i];
    bool drop = !s.path.empty() && s.path[0] == name;
    if (drop) {
      // Removing the first table of a file without top-level keys: the file's head comments
      // (above the last blank line) stay; the block's own comment goes with it.
      if (kept.empty() && root_.empty() && i == 0 && s.decor.rfind("\n\n") != std::string::npos)
        carried = split_at_last_blank(s.decor).first;
      continue;
    }
    if (!carried.empty()) {
      s.decor = carried + s.decor;
      carried.clear();
    }
    kept.push_back(std::move(s));
  }
  if (!carried.empty()) trailer_ = carried + trailer_;
  sections_ = std::move(kept);
  touched();
}

std::vector<TomlSection> TomlDocument::sections_of(std::string_view name) const {
  std::vector<TomlSection> out;
  for (const auto& s : sections_)
    if (!s.path.empty() && s.path[0] == name) out.push_back(s);
  return out;
}

void TomlDocument::append_sections(std::vector<TomlSection> sections) {
  if (sections.empty()) return;
  if (!sections_.empty()) {
    auto& last = sections_.back();
    ensure_line_end(last.entries.empty() ? last.header_raw : last.entries.back().trailer);
  } else if (!root_.empty()) {
    ensure_line_end(root_.back().trailer);
  }
  if (!trailer_.empty() && trailer_.back() != '\n') trailer_.push_back('\n');
  if (sections_.empty() && root_.empty()) {
    // A file of comments only: they are its head, so they stay above the new tables.
    sections.front().decor = trailer_ + sections.front().decor;
    trailer_.clear();
  }
  // Otherwise trailing comments of the file stay at its end.
  for (auto& s : sections) {
    if (!s.entries.empty()) ensure_line_end(s.entries.back().trailer);
    ensure_line_end(s.header_raw);
    sections_.push_back(std::move(s));
  }
  touched();
}

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string toml_bool(bool b) { return b ? "true" : "false"; }
std::string toml_int(std::int64_t v) { return std::to_string(v); }

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::optional<std::string> toml_datetime_ms(std::int64_t ms) {
  std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 1 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

std::string toml_key(std::string_view k) {
  bool bare = !k.empty();
  for (char c : k) bare = bare && is_bare(c);
  return bare ? std::string(k) : toml_string(k);
}

namespace {

const toml::node* node_of(const void* p) { return static_cast<const toml::node*>(p); }

std::optional<std::int64_t> ms_of(const toml::node& n) {
  auto of_date = [](const toml::date& dt) {
    return days_from_civil(dt.year, dt.month, dt.day) * 86400000;
  };
  auto of_time = [](const toml::time& t) {
    return (std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second) * 1000;
  };
  if (auto d = n.as_date()) return of_date(d->get());
  if (auto dt = n.as_date_time()) {
    const auto& v = dt->get();
    std::int64_t ms = of_date(v.date) + of_time(v.time);
    if (v.offset) ms -= std::int64_t{v.offset->minutes} * 60000;
    return ms;
  }
  return std::nullopt;
}

std::string text_of(const toml::node& n) {
  if (auto s = n.as_string()) return toml_string(s->get());
  if (auto i = n.as_integer()) return toml_int(i->get());
  if (auto b = n.as_boolean()) return toml_bool(b->get());
  if (auto a = n.as_array()) {
    std::string out = "[";
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k) out += ", ";
      out += text_of(*a->get(k));
    }
    return out + "]";
  }
  if (auto t = n.as_table()) {
    if (t->empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto& [k, v] : *t) {
      if (!first) out += ", ";
      first = false;
      out += toml_key(k.str()) + " = " + text_of(v);
    }
    return out + " }";
  }
  // Floats, dates and times: toml++ prints them in TOML syntax.
  std::ostringstream os;
  n.visit([&](const auto& v) { os << v; });
  return os.str();
}

}  // namespace

TomlValue TomlValue::operator[](std::string_view key) const {
  const toml::node* n = node_of(node_);
  const toml::table* t = n ? n->as_table() : nullptr;
  return t ? TomlValue(static_cast<const toml::node*>(t->get(key))) : TomlValue();
}

TomlValue TomlValue::operator[](std::size_t index) const {
  const toml::node* n = node_of(node_);
  const toml::array* a = n ? n->as_array() : nullptr;
  return a ? TomlValue(static_cast<const toml::node*>(a->get(index))) : TomlValue();
}

std::size_t TomlValue::size() const {
  const toml::node* n = node_of(node_);
  if (!n) return 0;
  if (auto a = n->as_array()) return a->size();
  if (auto t = n->as_table()) return t->size();
  return 0;
}

std::vector<std::string> TomlValue::keys() const {
  std::vector<std::string> out;
  const toml::node* n = node_of(node_);
  if (auto t = n ? n->as_table() : nullptr)
    for (const auto& [k, v] : *t) out.emplace_back(k.str());
  return out;
}

bool TomlValue::is_table() const { return node_ && node_of(node_)->is_table(); }
bool TomlValue::is_array() const { return node_ && node_of(node_)->is_array(); }

bool TomlValue::is_table_blocks() const {
  const toml::array* a = node_ ? node_of(node_)->as_array() : nullptr;
  if (!a || a->empty()) return false;
  for (const auto& el : *a) {
    auto t = el.as_table();
    if (!t || t->is_inline()) return false;
  }
  return true;
}

std::optional<std::string> TomlValue::string() const {
  if (!node_) return std::nullopt;
  return node_of(node_)->value_exact<std::string>();
}

std::optional<std::int64_t> TomlValue::integer() const {
  if (!node_) return std::nullopt;
  return node_of(node_)->value_exact<std::int64_t>();
}

std::optional<bool> TomlValue::boolean() const {
  if (!node_) return std::nullopt;
  return node_of(node_)->value_exact<bool>();
}

std::optional<std::int64_t> TomlValue::ms_since_epoch() const {
  if (!node_) return std::nullopt;
  return ms_of(*node_of(node_));
}

std::string TomlValue::text() const { return node_ ? text_of(*node_of(node_)) : std::string(); }

}  // namespace tessary::app::config
