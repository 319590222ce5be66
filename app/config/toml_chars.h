#pragma once
// Character classes of TOML's syntax, shared by the statement scanner and the key formatter.
// Internal to config.toml's handling.

namespace tessary::app::config {

inline bool is_toml_blank(char c) { return c == ' ' || c == '\t'; }
// A character of a bare key.
inline bool is_toml_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace tessary::app::config
