#pragma once
// Parsed TOML: toml++ decides whether a text is valid TOML and gives the values to readers. The
// parser stays inside toml_tree.cpp: readers see parsed values through TomlValue.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::app::config {

// One value of a parsed text, or nothing (a missing key, an index past the end, a member of
// something that isn't a table). Looking further into nothing gives nothing, so chains like
// doc["host"]["key"].string() need no checks in between. Valid while its TomlTree lives.
class TomlValue {
 public:
  TomlValue() = default;
  explicit operator bool() const { return node_ != nullptr; }

  // A member of a table (a header table or an inline one).
  TomlValue operator[](std::string_view key) const;
  // An element of an array.
  TomlValue operator[](std::size_t index) const;
  // Elements of an array, members of a table, else 0.
  std::size_t size() const;
  // The member names of a table, in the order the parser keeps them.
  std::vector<std::string> keys() const;

  bool is_table() const;
  bool is_array() const;
  // An array written as [[name]] blocks: not empty, every element a table that isn't inline.
  bool is_table_blocks() const;

  // The value when it has exactly this type.
  std::optional<std::string> string() const;
  std::optional<std::int64_t> integer() const;
  std::optional<bool> boolean() const;
  // Milliseconds since 1970-01-01 UTC of a date, date-time or offset date-time: a date alone is
  // midnight, no offset is UTC, fractions of a second are dropped. Nullopt for anything else.
  std::optional<std::int64_t> ms_since_epoch() const;
  // The value as TOML text (used when values move between documents).
  std::string text() const;

 private:
  friend class TomlTree;
  explicit TomlValue(const void* node) : node_(node) {}
  const void* node_ = nullptr;
};

// A parsed text: the owner of the values that TomlValue looks at.
class TomlTree {
 public:
  TomlTree();
  TomlTree(TomlTree&&) noexcept;
  TomlTree& operator=(TomlTree&&) noexcept;
  ~TomlTree();

  TomlValue root() const;
  TomlValue operator[](std::string_view key) const { return root()[key]; }

 private:
  friend Result<TomlTree> parse_toml(std::string_view text);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses the text; one beyond the bounds of toml_depth.h is refused before the library reads it.
// The error tells the line, the column and the kind of fault, never the text.
Result<TomlTree> parse_toml(std::string_view text);

}  // namespace tessary::app::config
