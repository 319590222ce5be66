#pragma once
// The console's end-to-end identity: one protected entry per account in [controller] keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tessary::app::config {

inline constexpr std::size_t kMaxConsoleKeys = 32;

// Adds a protected text (as another account's console made it) unless it is there already;
// the oldest entries go beyond 32.
Status store_console_identity(std::string_view text);

struct ConsoleIdentity {
  std::array<std::uint8_t, 32> key{};
  // A new identity's protected text, to be handed to store_console_identity; absent when the
  // identity came from the file or couldn't be protected (it then lasts until restart).
  std::optional<std::string> new_entry;
};
// The first entry of config.toml that opens to 32 bytes for this account; entries that fail
// to open or open to another length are skipped. Without one, a new random identity.
ConsoleIdentity load_console_identity();

}  // namespace tessary::app::config
