/*
 * Saves the control code with its secret in config.toml and turns a saved pair back into a usable
 * one. Saving protects the secret, then changes both keys in one edit_config cycle. Loading opens
 * the secret and checks its length and the code's range; a pair that fails any check counts as
 * none.
 */
#include "app/config/code_store.h"

#include <sodium.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/protect.h"
#include "base/log.h"

namespace tessary::app::config {

Status store_control_code(const std::optional<ControlCode>& pair) {
  // Protect before the cycle: a failure then leaves the file untouched.
  std::string secret;
  if (pair) {
    auto p = protect_secret(pair->secret, SecretRole::ControlCodeSecret);
    if (!p) return fail(std::move(p.error()));
    secret = std::move(*p);
  }
  return edit_config([&](TomlDocument& doc) -> Status {
    TopKind kind = doc.top_kind("code");
    // An inline table or plain value named `code` is refused, and the failed edit keeps
    // edit_config from writing.
    if (kind != TopKind::Missing && kind != TopKind::HeaderTable) return fail("`code` in config.toml must be a table");
    TomlSection* t = doc.header_table("code");
    if (!t) t = &doc.append_table("code", "");
    if (pair) {
      TomlDocument::set_key(*t, "code", toml_int(pair->code));
      TomlDocument::set_key(*t, "secret", toml_string(secret));
    } else {
      TomlDocument::remove_key(*t, "code");
      TomlDocument::remove_key(*t, "secret");
    }
    return {};
  });
}

std::optional<ControlCode> usable_saved_code(const std::optional<SavedCode>& saved) {
  if (!saved) return std::nullopt;
  auto secret = unprotect_secret(saved->secret, SecretRole::ControlCodeSecret);
  Status ok;
  if (!secret)
    ok = fail(std::move(secret.error()));
  else if (secret->size() != 16)
    ok = fail("the secret has the wrong length");
  if (!ok) {
    TLOG_WARN(kLog, "can't use the saved control code ({}), getting a new one", ok.error());
    if (secret) sodium_memzero(secret->data(), secret->size());
    return std::nullopt;
  }
  // Without this check the cast below would turn 4294967296 into 0, a different code that looks
  // valid.
  if (saved->code < 0 || saved->code > 4294967295LL) {
    TLOG_WARN(kLog, "invalid saved control code {}, getting a new one", saved->code);
    sodium_memzero(secret->data(), secret->size());
    return std::nullopt;
  }
  ControlCode c;
  c.code = static_cast<std::uint32_t>(saved->code);
  std::memcpy(c.secret.data(), secret->data(), 16);
  // Once the secret has been opened, each way out wipes this plaintext buffer.
  sodium_memzero(secret->data(), secret->size());
  return c;
}

}  // namespace tessary::app::config
