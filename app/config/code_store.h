#pragma once
// The host's control code and its secret in [code].

#include <array>
#include <cstdint>
#include <optional>

#include "app/config/settings.h"
#include "base/error.h"

namespace tessary::app::config {

struct ControlCode {
  std::uint32_t code = 0;
  std::array<std::uint8_t, 16> secret{};
};

// Saves the pair (code and protected secret) or, with nothing, removes both keys; other keys
// and the table's comment stay.
Status store_control_code(const std::optional<ControlCode>& pair);
// The reading rules at the host's start: the secret must open to 16 bytes, then the code must
// fit 32 bits; otherwise a warning and nothing (the host gets a new code).
std::optional<ControlCode> usable_saved_code(const std::optional<SavedCode>& saved);

}  // namespace tessary::app::config
