#pragma once
// The depth check in front of the TOML library. The library descends once per part of a dotted
// key, and once per nesting level, on the stack: a key of some ten thousand parts, well under the
// file's size limit, overflows it. A document beyond the bounds of kMaxKeyParts and kMaxNesting
// (no real one comes near) is refused before the library sees it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessary::app::config {

// Bounds of a text's structure: the parts of one key, and how deeply arrays and inline tables nest.
inline constexpr std::size_t kMaxKeyParts = 64;
inline constexpr std::size_t kMaxNesting = 64;

// Where a text first goes beyond the bounds (1-based), and which bound it is.
struct TomlDepthFault {
  std::size_t line = 1, column = 1;
  const char* kind = "";
};

// The first place where the text goes beyond a bound; nothing when it stays within them.
std::optional<TomlDepthFault> toml_too_deep(std::string_view t);

}  // namespace tessary::app::config
