/*
 * Parses TOML text with toml++ and gives read access to the result. parse_toml checks the nesting,
 * then fills a TomlTree, whose root() hands out a TomlValue; indexing leads from there to further
 * values. A TomlValue is only a pointer to a node in the tree, so the tree must outlive it. Absent
 * nodes are null pointers, which the accessors turn into empty results, so lookups can be chained
 * without checks in between.
 */
#include "app/config/toml_tree.h"

#include <sstream>

#include <toml++/toml.h>

#include "app/config/toml_depth.h"
#include "app/config/toml_format.h"

namespace tessary::app::config {

// The table lives on the heap, so moving a TomlTree leaves its nodes in place and the TomlValues
// that point to them stay good.
struct TomlTree::Impl {
  toml::table table;
};

TomlTree::TomlTree() : impl_(std::make_unique<Impl>()) {}
TomlTree::TomlTree(TomlTree&&) noexcept = default;
TomlTree& TomlTree::operator=(TomlTree&&) noexcept = default;
// Defaulted here and not where the class is declared, because destroying Impl needs its complete
// type.
TomlTree::~TomlTree() = default;

TomlValue TomlTree::root() const {
  // A moved-from tree has no Impl left and gives an absent value.
  if (!impl_) return {};
  // The cast to the node base comes first because node_of turns the untyped pointer back into
  // exactly that type.
  return TomlValue(static_cast<const toml::node*>(&impl_->table));
}

Result<TomlTree> parse_toml(std::string_view text) {
  // Comes before toml::parse, so text that is flagged as too deep never reaches the parser.
  if (auto deep = toml_too_deep(text))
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
    // Only the words between this prefix and the colon are kept: "Error while parsing string: ..."
    // becomes "invalid string". A message that starts otherwise stays "syntax error".
    if (d.starts_with(kScope)) {
      d.remove_prefix(kScope.size());
      kind = "invalid " + std::string(d.substr(0, d.find(':')));
    }
    return failf("TOML parse error at line {}, column {}: {}", b.line, b.column, kind);
  }
}

namespace {

const toml::node* node_of(const void* p) { return static_cast<const toml::node*>(p); }

// Fractions of a second are dropped. A date alone counts as its midnight, and a date-time without
// an offset is read as UTC. A time alone has no day to count from and gives nullopt, as do nodes
// of other types.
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
    // Local time is ahead of UTC by the offset, so it is subtracted: 1970-01-01T01:00:00+01:00 is
    // 3600000 - 60 * 60000 = 0.
    if (v.offset) ms -= std::int64_t{v.offset->minutes} * 60000;
    return ms;
  }
  return std::nullopt;
}

// Writes a node's value anew on one line, not as the file spelled it: 0xFF comes out as 255, a
// literal string as a basic one, and a table from a [header] as an inline table. Arrays and tables
// call it again for their elements.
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

// A missing key, a node that isn't a table and an absent value all give an absent value, so
// root()["a"]["b"] is fine without "a".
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

// Tells `[[x]]` blocks from an array written as `x = [{...}]`, whose tables are inline. One
// element of another kind is enough for false, and so is an empty array.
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

// value_exact doesn't convert between types, so 1.0 gives nullopt here and not 1.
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

// An absent value gives no text at all, while an empty TOML string gives its two quotes.
std::string TomlValue::text() const { return node_ ? text_of(*node_of(node_)) : std::string(); }

}  // namespace tessary::app::config
