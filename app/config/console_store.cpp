/*
 * Keeps the console's 32-byte identity as protected strings in the keys array of [controller].
 * Loading tries the strings in file order and takes the first that opens to 32 bytes; failing
 * that, it makes a random key and hands back its protected text without writing the file. The
 * caller passes that text to store_console_identity, which adds it to the list within one
 * edit_config cycle.
 */
#include "app/config/console_store.h"

#include <sodium.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/protect.h"
#include "app/config/text.h"
#include "base/log.h"

namespace tessary::app::config {

Status store_console_identity(std::string_view raw) {
  std::string_view text = trim(raw);
  if (text.empty() || text.size() > 1024 || text.find_first_of("\r\n") != std::string_view::npos)
    return fail("invalid controller key");
  return edit_config([&](TomlDocument& doc) -> Status {
    // Only a missing `controller` or a table can take the entry; with something like `controller =
    // 1` the edit fails and the user's value stays.
    TopKind kind = doc.top_kind("controller");
    TomlSection* t = nullptr;
    if (kind == TopKind::Missing)
      t = &doc.append_table("controller", "\n" + std::string(kControllerComment));
    else if (kind != TopKind::HeaderTable)
      return fail("`controller` in config.toml must be a table");
    else if (!(t = doc.header_table("controller")))
      t = &doc.append_table("controller", "");
    std::vector<std::string> items;  // element texts, kept as they are
    bool present = false;
    // When keys is absent or not an array the loop doesn't run, and the list starts from the new
    // entry alone.
    TomlValue keys = doc.values()["controller"]["keys"];
    for (std::size_t i = 0; keys.is_array() && i < keys.size(); ++i) {
      if (auto s = keys[i].string(); s && *s == text) present = true;
      items.push_back(keys[i].text());
    }
    // New entries go last and trimming takes from the front: with 32 stored, a new one makes 33
    // and the first is dropped.
    if (!present) items.push_back(toml_string(text));
    while (items.size() > kMaxConsoleKeys) items.erase(items.begin());
    std::string value = "[";
    for (std::size_t i = 0; i < items.size(); ++i) value += (i ? ", " : "") + items[i];
    TomlDocument::set_key(*t, "keys", value + "]");
    return {};
  });
}

ConsoleIdentity load_console_identity() {
  ConsoleIdentity id;
  if (auto path = config_path()) {
    auto text = read_config_text(*path);
    // An unreadable or absent file is turned into a failed parse, so each of these cases ends in a
    // new identity below.
    auto doc = text && *text ? parse_toml(**text) : Result<TomlTree>(fail(""));
    if (doc) {
      if (TomlValue keys = (*doc)["controller"]["keys"]; keys.is_array()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
          auto s = keys[i].string();
          if (!s) continue;
          auto bytes = unprotect_secret(*s, SecretRole::ConsoleIdentity);
          if (!bytes) continue;  // another account's entry, or a copied file
          bool fits = bytes->size() == 32;
          if (fits) std::memcpy(id.key.data(), bytes->data(), 32);
          // The decrypted copy is wiped before the return, whether or not it was used.
          sodium_memzero(bytes->data(), bytes->size());
          // An entry of another length is skipped like one that doesn't open: stopping here
          // would make a new identity at every start and push out other accounts' entries.
          if (fits) return id;
        }
      }
    }
  }
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) TLOG_WARN(kLog, "the cryptography library didn't start");
  randombytes_buf(id.key.data(), id.key.size());
  auto text = protect_secret(id.key, SecretRole::ConsoleIdentity);
  if (!text)
    TLOG_WARN(kLog, "can't encrypt the console's identity ({}), it's only kept until restart", text.error());
  else
    id.new_entry = std::move(*text);
  return id;
}

}  // namespace tessary::app::config
