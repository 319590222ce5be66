#pragma once
// A format-preserving TOML document. parse_toml (toml_tree.h) decides whether a text is valid
// TOML and gives the values to readers; edits work on the text itself, statement by statement,
// so that everything an edit doesn't touch (comments, blank lines, order, spacing) renders back
// byte for byte.
//
// The text is held as: top-level key/value statements (before the first header), then one
// section per table header, then the trailing decoration of the file. Every statement keeps its
// leading decoration: the comment and blank lines (and indentation) in front of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/toml_format.h"  // the value texts that edits take
#include "app/config/toml_tree.h"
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

}  // namespace tessary::app::config
