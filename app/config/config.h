#pragma once
// config.toml as a whole: where it lives, its commented default document, the one
// read-modify-write cycle that every writer goes through, the atomic write and the memory of
// the last valid content.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/lang.h"
#include "app/config/toml_doc.h"
#include "base/error.h"
#include "link/trust/trust.h"

namespace tessary::app::config {

inline constexpr const char* kLog = "tessary_lib::config";

// The relay this program uses when config.toml doesn't name one, and its certificate.
inline constexpr std::string_view kBuiltinServer = "relay.tessary.example:4433";
inline constexpr std::string_view kBuiltinServerFp =
    "f59a2e7c78913af660ca9a23baf54523238066c755b8729c31c0d3733a9740ac";
inline constexpr std::string_view kExampleServer = "relay.example.com:4433";
// Readers refuse a config.toml larger than this: a file with 50 devices is about 16 KB.
inline constexpr std::size_t kMaxConfigBytes = 4u << 20;

// Comments that writers put above the tables they create.
inline constexpr std::string_view kHostComment =
    "# This computer's end-to-end encryption identity as a host (key) and its pairing code (pairing). "
    "Maintained by Corvantis, stored encrypted.\n"
    "# Deleting key creates a new identity: controllers that connected before will warn that this "
    "computer's identity changed\n";
inline constexpr std::string_view kServerTrustComment =
    "# Certificate fingerprint remembered on the first connection to the relay server (used when "
    "server_fp isn't set): if the server's certificate changes later, Corvantis refuses to connect, so "
    "nobody can impersonate the server.\n"
    "# If the server really got a new certificate, delete this section (or set the new server_fp) and "
    "restart Corvantis\n";
inline constexpr std::string_view kControllerComment =
    "# The console's end-to-end encryption identity (stored encrypted, one per account on Windows). "
    "Paired computers recognize this console by it; delete it and you'll have to pair again\n";
inline constexpr std::string_view kPairedComment =
    "# Paired controllers (their public keys): they can connect without the pairing code. Delete an "
    "entry to forget that controller\n";
inline constexpr std::string_view kAutostartComment =
    "# Start with Windows: the host service runs after boot (the computer can be controlled before "
    "anyone signs in),\n"
    "# and the tray icon shows up after signing in. Can also be changed in the tray menu\n";

// The quick-support copy's data directory, set once by the quick-support decision; config_path
// uses it when it is set.
void set_quick_support_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> quick_support_dir();

// An installed copy's config.toml is the one of the machine, in this directory: written by the
// agent, read by everyone (the file 0644 in a 0755 directory). Set once for the installed copy.
void set_machine_config_dir(std::filesystem::path dir);

// Where config.toml lives: $TESSARY_CONFIG when it is set and not empty (the full path of the
// file); else the machine's directory of an installed copy; else the quick-support directory; else the account's configuration directory
// ($XDG_CONFIG_HOME/tessary, or ~/.config/tessary). Nothing when none of these can be found.
std::optional<std::filesystem::path> config_path();

// The default document's text in a language.
std::string default_config_text(Lang lang);
// A fresh default document in the user-interface language, carrying over from `previous` (the
// last valid content) autostart, [code], a valid [server_trust], [host], [controller],
// [[paired]] and [[device]].
Result<TomlDocument> default_config_document(const std::optional<std::string>& previous);

using ConfigEdit = std::function<Status(TomlDocument&)>;
// One read-modify-write cycle under the config lock (and the lock that keeps other processes'
// cycles apart). A missing file starts from the default document; a file that isn't valid TOML
// is refused and left alone; nothing is written when `edit` fails.
Status edit_config(const ConfigEdit& edit);
// Writes through the sibling `config.toml.tmp`: flushed to disk, renamed over the file, owner
// read/write only. Holds the inter-process lock for the write.
Status write_config_atomic(const std::filesystem::path& path, std::string_view text);
// At start: remembers a valid file, leaves an invalid one alone, creates a missing one.
Status write_default_config();

void set_autostart_key(TomlDocument& doc, bool value);
void remember_server_fingerprint(TomlDocument& doc, std::string_view server, const link::Fingerprint& fp);

// The whole file as UTF-8 text; nullopt when it doesn't exist. Anything but a regular file of at
// most kMaxConfigBytes is an error, and nothing here blocks on what stands under the name.
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);
// "{path} isn't valid TOML, leaving it alone: {error}"
Error invalid_toml_error(const std::filesystem::path& path, const Error& parse_error);

// LAST_GOOD_CONFIG: the config lock and the last content of the file known to be valid TOML.
struct LastGood {
  std::mutex mu;
  std::optional<std::string> text;
};
LastGood& last_good_config();

// Holds the directory lock that keeps writers of different processes apart.
class ConfigDirLock {
 public:
  static Result<ConfigDirLock> acquire(const std::filesystem::path& config_file);
  ConfigDirLock(ConfigDirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ConfigDirLock& operator=(ConfigDirLock&&) = delete;
  ~ConfigDirLock();

 private:
  explicit ConfigDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
// The write of write_config_atomic for a caller that already holds the directory lock.
Status write_config_locked(const ConfigDirLock& held, const std::filesystem::path& path, std::string_view text);

}  // namespace tessary::app::config
