#pragma once
// A format-preserving TOML document. toml++ decides whether a text is valid TOML and gives the
// values to readers; edits work on the text itself, statement by statement, so that everything
// an edit doesn't touch (comments, blank lines, order, spacing) renders back byte for byte.
//
// The text is held as: top-level key/value statements (before the first header), then one
// section per table header, then the trailing decoration of the file. Every statement keeps its
// leading decoration: the comment and blank lines (and indentation) in front of it.
//
// The parser stays inside toml_doc.cpp: readers see parsed values through TomlValue.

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

// Bounds of a text's structure, beyond which it is refused before the TOML library reads it (see
// the .cpp): the parts of one key, and how deeply arrays and inline tables nest.
inline constexpr std::size_t kMaxKeyParts = 64;
inline constexpr std::size_t kMaxNesting = 64;

// Parses the text. The error tells the line, the column and the kind of fault, never the text.
Result<TomlTree> parse_toml(std::string_view text);

struct TomlEntry {
  std::string decor;               // comment/blank lines and indentation before the key
  std::string key_raw;             // the key as written, e.g. `code` or `a . "b c"`
  std::vector<std::string> key;    // its parts, unescaped
  std::string between = " = ";     // spacing and the equals sign
  std::string value_raw;           // the value as written
  std::string trailer = "\n";      // rest of the line: blanks, a comment, the line end
};

struct TomlSection {
  std::string decor;               // comment/blank lines before the header
  bool array = false;              // [[name]]
  std::string header_raw;          // the header line, line end included
  std::vector<std::string> path;   // its parts, unescaped
  std::vector<TomlEntry> entries;
};

// How the top level holds a name.
enum class TopKind { Missing, Value, InlineTable, HeaderTable, ArrayOfTables, Other };

class TomlDocument {
 public:
  // Checks that the text is valid TOML and splits it into statements; the error is parse_toml's.
  static Result<TomlDocument> parse(std::string_view text);

  std::string render() const;
  // The parsed values of the current text (parsed again after edits).
  const TomlTree& values() const;

  TopKind top_kind(std::string_view name) const;

  // Top-level plain keys (written before the first header).
  bool has_root_key(std::string_view name) const;
  // Replaces the value of `name` in place; false when there is no such plain key.
  bool replace_root_value(std::string_view name, std::string value_text);
  // Appends `name = value` after the last top-level key with `decor` in front of it. Without
  // top-level keys, the leading comments of the file stay at the head: see the .cpp.
  void insert_root_key(std::string_view name, std::string value_text, std::string decor);

  // Header tables.
  TomlSection* header_table(std::string_view name);
  const TomlSection* header_table(std::string_view name) const;
  TomlSection& append_table(std::string_view name, std::string decor);
  // Sets `key` in a section: the value is replaced in place (keeping the key's comments and
  // the rest of its line) or the key is appended after the section's last entry.
  static void set_key(TomlSection& s, std::string_view key, std::string value_text);
  static bool remove_key(TomlSection& s, std::string_view key);
  static const TomlEntry* find_key(const TomlSection& s, std::string_view key);

  // Removes every statement that defines the top-level `name` (plain or dotted keys, its header
  // table and its sub-tables, array blocks), each with its leading decoration.
  void remove_top(std::string_view name);
  // The sections whose path starts with `name`, in file order.
  std::vector<TomlSection> sections_of(std::string_view name) const;
  // Appends sections after the existing ones (before the file's trailing decoration).
  void append_sections(std::vector<TomlSection> sections);

  const std::vector<TomlEntry>& root() const { return root_; }
  const std::vector<TomlSection>& sections() const { return sections_; }

 private:
  void touched() { parsed_.reset(); }

  std::vector<TomlEntry> root_;
  std::vector<TomlSection> sections_;
  std::string trailer_;
  bool bom_ = false;  // the text starts with a UTF-8 byte-order mark
  mutable std::optional<TomlTree> parsed_;
  mutable std::string parsed_text_;
};

// Value texts for new or replaced values.
std::string toml_string(std::string_view s);
std::string toml_bool(bool b);
std::string toml_int(std::int64_t v);
// Milliseconds since 1970-01-01 UTC as an offset date-time in whole seconds with `Z`;
// nullopt when the year would be outside 1..9999 (the range a TOML date can spell).
std::optional<std::string> toml_datetime_ms(std::int64_t ms);
// A bare key when it can be one, else a quoted key.
std::string toml_key(std::string_view k);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace tessary::app::config
