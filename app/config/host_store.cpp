/*
 * Keeps the host's pairing data in config.toml: the store functions write it through edit_config,
 * and read_host_state loads it back in one pass. The identity key and pairing code pass through
 * protect_secret on the way in and unprotect_secret on the way out, each with its own role, which
 * has to be the same in both directions. Reading is lenient: an entry that doesn't hold up is left
 * out and the rest still loads.
 */
#include "app/config/host_store.h"

#include <sodium.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/text.h"
#include "base/log.h"
#include "link/secure/keys.h"

namespace tessary::app::config {

Result<TomlSection*> host_table(TomlDocument& doc) {
  TopKind kind = doc.top_kind("host");
  if (kind == TopKind::Missing) return &doc.append_table("host", "\n" + std::string(kHostComment));
  if (kind != TopKind::HeaderTable) return fail("`host` in config.toml must be a table");
  // The returned pointer refers to a section inside doc, so it is for use within the same edit.
  if (TomlSection* t = doc.header_table("host")) return t;
  return &doc.append_table("host", "");  // only [host.sub] so far
}

Status store_host_identity(const std::array<std::uint8_t, 32>& key) {
  // Protecting the key comes before edit_config, so a failure here returns without starting an
  // edit.
  auto text = protect_secret(key, SecretRole::HostIdentity);
  if (!text) return fail(std::move(text.error()));
  return edit_config([&](TomlDocument& doc) -> Status {
    auto t = host_table(doc);
    if (!t) return fail(std::move(t.error()));
    TomlDocument::set_key(**t, "key", toml_string(*text));
    return {};
  });
}

Status store_pairing_code(std::string_view code, bool locked) {
  auto text = protect_secret(code, SecretRole::PairingCode);
  if (!text) return fail(std::move(text.error()));
  return edit_config([&](TomlDocument& doc) -> Status {
    auto t = host_table(doc);
    if (!t) return fail(std::move(t.error()));
    TomlDocument::set_key(**t, "pairing", toml_string(*text));
    TomlDocument::set_key(**t, "pairing_locked", toml_bool(locked));
    return {};
  });
}

Status store_paired_controllers(const std::vector<PairedController>& list) {
  std::vector<TomlSection> blocks;
  // Entries past kMaxPaired are dropped without an error. Keys are written as given;
  // read_paired_controllers is what checks their form.
  for (std::size_t i = 0; i < list.size() && i < kMaxPaired; ++i) {
    TomlSection s;
    s.array = true;
    s.path = {"paired"};
    s.header_raw = "[[paired]]\n";
    TomlEntry key, name;
    key.key = {"key"};
    key.key_raw = "key";
    key.value_raw = toml_string(list[i].key);
    name.key = {"name"};
    name.key_raw = "name";
    name.value_raw = toml_string(list[i].name);
    s.entries = {key, name};
    // A time of 0, or one that toml_datetime_ms can't express, is left out and reads back as 0.
    if (list[i].since > 0) {
      if (auto when = toml_datetime_ms(list[i].since)) {
        TomlEntry since;
        since.key = {"since"};
        since.key_raw = "since";
        since.value_raw = *when;
        s.entries.push_back(since);
      }
    }
    blocks.push_back(std::move(s));
  }
  // The comment goes above the first block alone; an empty list has no front() to carry it.
  if (!blocks.empty()) blocks.front().decor = "\n" + std::string(kPairedComment);
  return edit_config([&](TomlDocument& doc) -> Status {
    // The old list has to go first, or the new blocks would be added to it.
    doc.remove_top("paired");
    doc.append_sections(blocks);
    return {};
  });
}

std::optional<os::SecretBytes> read_host_secret(const TomlValue& host, std::string_view key, SecretRole role) {
  auto text = host[key].string();
  if (!text) return std::nullopt;
  auto bytes = unprotect_secret(*text, role);
  if (!bytes) {
    TLOG_WARN(kLog, "config.toml: can't read [host] {} ({})", key, bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::vector<PairedController> read_paired_controllers(const TomlValue& paired) {
  std::vector<PairedController> out;
  for (std::size_t i = 0; i < paired.size(); ++i) {
    TomlValue t = paired[i];
    if (!t.is_table()) continue;
    auto key = t["key"].string();
    if (!key) continue;
    // Normalizing comes before the check, so a hand-edited key in capitals or with spaces around
    // it still counts and compares equal to its lower-case form.
    std::string k = ascii_lower(trim(*key));
    if (!is_hex64(k)) continue;
    PairedController pc;
    pc.key = std::move(k);
    if (auto name = t["name"].string()) pc.name = first_chars(*name, 64);
    pc.since = t["since"].ms_since_epoch().value_or(0);
    out.push_back(std::move(pc));
  }
  return out;
}

HostState read_host_state(const ConfigTextReader& read) {
  HostState st;
  auto path = config_path();
  if (!path) return st;
  auto text = read ? read(*path) : read_config_text(*path);
  if (!text) {
    st.unreadable = std::move(text.error());
    return st;
  }
  // A file that isn't there and one that doesn't parse both give the empty state with unreadable
  // unset; a failed read alone sets it.
  if (!*text) return st;
  auto doc = parse_toml(**text);
  if (!doc) return st;
  if (TomlValue host = (*doc)["host"]; host.is_table()) {
    if (auto key = read_host_secret(host, "key", SecretRole::HostIdentity)) {
      // The copy below takes exactly 32 bytes, so any other length leaves st.key empty.
      if (key->size() == 32) {
        st.key.emplace();
        std::memcpy(st.key->data(), key->data(), 32);
      }
      // Wipes the opened secret whether or not it was accepted. sodium_memzero isn't optimized
      // away as a plain memset could be.
      sodium_memzero(key->data(), key->size());
    }
    if (auto code = read_host_secret(host, "pairing", SecretRole::PairingCode)) {
      std::string_view text(reinterpret_cast<const char*>(code->data()), code->size());
      // Typed and stored codes go through the same rule: six ASCII digits once white space and
      // hyphens are gone.
      if (auto digits = link::normalize_code(text); digits && digits->size() == 6) st.pairing = std::move(*digits);
      // text is a view into this buffer, so the wipe has to wait until the digits are in
      // st.pairing.
      sodium_memzero(code->data(), code->size());
    }
    // A missing or non-boolean value reads as not locked.
    st.pairing_locked = host["pairing_locked"].boolean().value_or(false);
  }
  // Only [[paired]] blocks: an inline array `paired = [...]` isn't the list.
  if (TomlValue paired = (*doc)["paired"]; paired.is_table_blocks()) st.paired = read_paired_controllers(paired);
  return st;
}

}  // namespace tessary::app::config
