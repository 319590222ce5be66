#pragma once
// Readers of the arguments that pages pass to the shell's commands. Pure, so the fuzz target
// runs them without a display.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/config/lang.h"

namespace tessary::app::shell {

// "pt" / "en", or an object whose only member is "pt" or "en" with the value null. The error
// names what was expected.
std::expected<Lang, std::string> read_lang(const nlohmann::json& v);

// An optional "+", then one or more ASCII digits, no overflow of 64 bits; nullopt otherwise.
std::optional<std::uint64_t> read_session_id(std::string_view text);

// The framework's refusal of an argument: names the argument and the command.
std::string invalid_arg(std::string_view cmd, std::string_view key, std::string_view why);

}  // namespace tessary::app::shell
