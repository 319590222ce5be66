#include "app/config/toml_doc.h"

#include <utility>

#include "app/config/toml_scanner.h"

namespace tessary::app::config {
namespace {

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

}  // namespace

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
  scan_toml_statements(text, d.root_, d.sections_, d.trailer_);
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

}  // namespace tessary::app::config
