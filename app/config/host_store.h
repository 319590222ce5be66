#pragma once
// The host's end-to-end identity key, pairing code and pairing lock in [host], and the paired
// controllers in [[paired]].

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config/protect.h"
#include "app/config/toml_doc.h"
#include "base/error.h"

namespace tessary::app::config {

struct PairedController {
  std::string key;        // 64 lower-case hex digits
  std::string name;       // at most 64 characters
  std::int64_t since = 0; // ms since 1970-01-01 UTC; 0 = not recorded

  friend bool operator==(const PairedController&, const PairedController&) = default;
};

inline constexpr std::size_t kMaxPaired = 64;

// [host], created with its comment when missing; an inline table or a value fails.
Result<TomlSection*> host_table(TomlDocument& doc);

Status store_host_identity(const std::array<std::uint8_t, 32>& key);
Status store_pairing_code(std::string_view code, bool locked);
// Replaces the whole [[paired]] array with the first 64 entries; an empty list removes it.
Status store_paired_controllers(const std::vector<PairedController>& list);

// A protected value of [host]; nothing (with a warning when it fails to open) otherwise.
std::optional<os::SecretBytes> read_host_secret(const TomlValue& host, std::string_view key, SecretRole role);
// The entries of a [[paired]] array (elements that aren't tables are skipped).
std::vector<PairedController> read_paired_controllers(const TomlValue& paired);

// What the access gate reads at the host's start: an unreadable or invalid file counts as
// empty; only a 32-byte key and a pairing code of six digits count.
struct HostState {
  std::optional<std::array<std::uint8_t, 32>> key;
  std::optional<std::string> pairing;
  bool pairing_locked = false;
  std::vector<PairedController> paired;
  // The file is there but reading it failed: what it holds is unknown, so nothing read from it
  // may be replaced in it (a new key would cut off every paired controller).
  std::optional<Error> unreadable;
};
// read_config_text's form; tests put a failing read in its place.
using ConfigTextReader = std::function<Result<std::optional<std::string>>(const std::filesystem::path&)>;
HostState read_host_state(const ConfigTextReader& read = {});

}  // namespace tessary::app::config
