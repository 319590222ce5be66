#pragma once
// Protection of secrets at rest for the account that runs the process: what is sealed here opens
// only for the same account on the same computer, and only under the same purpose label.
// Linux back end: a per-account random key in a key file (0600) and XChaCha20-Poly1305 with the
// label as associated data.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::app::os {

using SecretBytes = std::vector<std::uint8_t>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Seals `data` for this account under `label`.
  virtual Result<SecretBytes> protect(std::span<const std::uint8_t> data, std::string_view label) = 0;
  // Opens what protect() made; fails for another account's or computer's blob and for another
  // label.
  virtual Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob, std::string_view label) = 0;
};

// The key file `secret.key` lives in `key_dir`, which is created owner-only when missing; the
// key is made on first use.
std::shared_ptr<SecretStore> make_file_secret_store(std::filesystem::path key_dir);

// This account's key directory: $TESSARY_KEY_DIR when set; for root /var/lib/tessary/private; otherwise
// $XDG_CONFIG_HOME/tessary or ~/.config/tessary. Empty when none can be found.
std::filesystem::path default_key_dir();

// The process's store (on default_key_dir()), replaceable for tests.
std::shared_ptr<SecretStore> secret_store();
void set_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace tessary::app::os
