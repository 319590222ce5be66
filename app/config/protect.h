#pragma once
// Protected values: secrets in config.toml sealed for the account that runs the process, each
// under the label of its role, stored as standard base64 text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/os/secret_store.h"
#include "base/error.h"

namespace tessary::app::config {

enum class SecretRole { HostIdentity, PairingCode, ConsoleIdentity, DeviceCode, ControlCodeSecret };

// Fixed forever: stored values depend on them.
std::string_view secret_label(SecretRole role);

Result<std::string> protect_secret(std::span<const std::uint8_t> secret, SecretRole role);
Result<std::string> protect_secret(std::string_view secret, SecretRole role);
// Trims the text, decodes base64 and opens it; the caller checks the length and form.
Result<os::SecretBytes> unprotect_secret(std::string_view text, SecretRole role);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet with padding; nothing else is accepted.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tessary::app::config
