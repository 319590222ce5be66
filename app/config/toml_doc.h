#pragma once
// A format-preserving TOML document. toml++ decides whether a text is valid TOML and gives the
// values to readers; edits work on the text itself, statement by statement, so that everything
// an edit doesn't touch (comments, blank lines, order, spacing) renders back byte for byte.
//
// The text is held as: top-level key/value statements (before the first header), then one
// section per table header, then the trailing decoration of the file. Every statement keeps its
// leading decoration: the comment and blank lines (and indentation) in front of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"

namespace tessary::app::config {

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
  // Checks the text with toml++ and splits it into statements. The error is the parser's
  // description with its line and column.
  static Result<TomlDocument> parse(std::string_view text);

  std::string render() const;
  // The parsed values of the current text (parsed again after edits).
  const toml::table& values() const;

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
  mutable std::optional<toml::table> parsed_;
  mutable std::string parsed_text_;
};

// Parses with toml++ only; the error text is the parser's description with line and column.
Result<toml::table> parse_toml(std::string_view text);

// Value texts for new or replaced values.
std::string toml_string(std::string_view s);
std::string toml_bool(bool b);
std::string toml_int(std::int64_t v);
// Milliseconds since 1970-01-01 UTC as an offset date-time in whole seconds with `Z`;
// nullopt when the year would be outside 1..9999 (the range a TOML date can spell).
std::optional<std::string> toml_datetime_ms(std::int64_t ms);
// Any parsed value back to text (used when values move between documents).
std::string toml_node_text(const toml::node& n);
// A bare key when it can be one, else a quoted key.
std::string toml_key(std::string_view k);

// Milliseconds since 1970-01-01 UTC of a parsed date, date-time or offset date-time: a date alone
// is midnight, no offset is UTC, fractions of a second are dropped. Nullopt for a time alone and
// for anything that isn't a date.
std::optional<std::int64_t> toml_ms_since_epoch(const toml::node& n);
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace tessary::app::config
