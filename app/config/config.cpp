/*
 * Finds config.toml, builds its default text, and reads, edits and replaces the file. A change
 * runs through edit_config, which takes the in-process mutex and then the directory lock, parses
 * the file (or builds a default document from the last valid text), applies the caller's edit,
 * checks the rendered result and renames a temporary file over the old one. The last valid text is
 * shared through last_good_config, so a deleted file can be rebuilt with its code and devices. The
 * directories that config_path chooses from have a mutex of their own.
 */
#include "app/config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"
#include "base/utf8.h"

namespace tessary::app::config {
namespace fs = std::filesystem;

namespace {

// Guards both directories below, the machine's as well as the quick-support one.
std::mutex g_quick_mu;
std::optional<fs::path> g_quick_dir;
std::optional<fs::path> g_machine_dir;

// An empty variable counts as unset, so TESSARY_CONFIG="" falls through to the next place in
// config_path.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Both settings are commented out, so a parsed default document holds neither `access` nor
// `consent`. Any language other than English gets the Portuguese text.
std::string access_block(Lang lang) {
  if (lang == Lang::En) {
    return "# Whether controllers that haven't paired with this computer may connect. Sessions are end-to-end "
           "encrypted, so the relay server can't see the screen or keystrokes, but it does know every control code:\n"
           "#   \"pairing\": the first connection needs the pairing code shown in the tray menu (it never goes "
           "through the server); paired controllers are remembered (default);\n"
           "#   \"open\": the control code alone is enough. The server knows it too, so this means trusting the "
           "relay server\n"
           "# access = \"pairing\"\n"
           "\n"
           "# Whether the person at this computer must allow each connection (Corvantis):\n"
           "#   \"ask\": a window asks \"Allow / Decline\" every time a technician connects, even a paired one "
           "(default; nobody answering in 60 s = declined);\n"
           "#   \"unattended\": paired technicians connect without asking (servers and computers nobody sits at)\n"
           "# consent = \"ask\"\n";
  }
  return "# Técnicos que ainda não parearam com este computador podem conectar? As sessões têm criptografia de "
         "ponta a ponta (o servidor não vê a tela nem o teclado), mas o servidor conhece todos os códigos de acesso:\n"
         "#   \"pairing\": a primeira conexão exige o código de pareamento mostrado no menu do ícone (nunca passa "
         "pelo servidor); técnicos pareados são lembrados (padrão);\n"
         "#   \"open\": basta o código de acesso. O servidor também o conhece, então isso significa confiar no "
         "servidor\n"
         "# access = \"pairing\"\n"
         "\n"
         "# A pessoa neste computador precisa autorizar cada conexão? (Corvantis)\n"
         "#   \"ask\": uma janela pergunta \"Permitir / Recusar\" toda vez que um técnico conecta, mesmo pareado "
         "(padrão; sem resposta em 60 s = recusado);\n"
         "#   \"unattended\": técnicos pareados entram sem perguntar (servidores e computadores sem ninguém na "
         "frente)\n"
         "# consent = \"ask\"\n";
}

// Tables and arrays of tables that a recreated document keeps whole.
bool copy_whole(TomlDocument& fresh, const TomlDocument& prev, std::string_view name, TopKind want) {
  // A previous entry of another kind is left behind. The fresh document's own version is removed
  // before the old sections are appended, so the name isn't defined twice.
  if (prev.top_kind(name) != want) return false;
  fresh.remove_top(name);
  fresh.append_sections(prev.sections_of(name));
  return true;
}

// Merges into the [code] table that the default text already has, rather than replacing it, so the
// comment above that table survives. An inline `code = { ... }` is spread out into ordinary keys
// of the table.
void carry_code(TomlDocument& fresh, const TomlDocument& prev) {
  TopKind kind = prev.top_kind("code");
  if (kind != TopKind::HeaderTable && kind != TopKind::InlineTable) return;
  TomlSection* code = fresh.header_table("code");
  if (!code) code = &fresh.append_table("code", "");
  if (kind == TopKind::InlineTable) {
    TomlValue t = prev.values()["code"];
    for (const auto& k : t.keys()) TomlDocument::set_key(*code, k, t[k].text());
    return;
  }
  if (const TomlSection* src = prev.header_table("code")) {
    for (const auto& e : src->entries) {
      // A dotted key such as `a.b` has two parts, while set_key is given a single name, so the
      // whole entry is copied instead, without its decor.
      if (e.key.size() == 1) {
        TomlDocument::set_key(*code, e.key[0], e.value_raw);
      } else {
        TomlEntry copy = e;
        copy.decor.clear();
        code->entries.push_back(std::move(copy));
      }
    }
  }
  std::vector<TomlSection> subs;
  // The result includes [code] itself, whose path has one part and whose entries are already
  // merged. Only deeper sections such as [code.x] are appended, since TOML forbids a second [code]
  // header.
  for (auto& s : prev.sections_of("code"))
    if (s.path.size() > 1) subs.push_back(std::move(s));
  fresh.append_sections(std::move(subs));
}

void carry_server_trust(TomlDocument& fresh, const TomlDocument& prev) {
  TomlValue t = prev.values()["server_trust"];
  if (!t.is_table()) return;
  auto server = t["server"].string();
  auto fp_text = t["fp"].string();
  // Address and fingerprint belong together: if either is missing, or the fingerprint doesn't
  // parse to a value, nothing is carried over.
  if (!server || !fp_text) return;
  auto fp = link::parse_fingerprint(*fp_text);
  if (!fp || !*fp) return;
  remember_server_fingerprint(fresh, *server, **fp);
}

Result<std::optional<std::string>> read_file(const fs::path& path) {
  // Non-blocking, so that a FIFO planted under the name can't hold the open; only a regular
  // file is read, and only up to the cap, so /dev/zero or a huge file can't exhaust memory.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success with no text, which lets edit_config start from the defaults.
    // Any other failure stays an error, so a file that merely couldn't be read isn't replaced by
    // defaults.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error::os("open", errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so the value is saved first.
    int e = errno;
    ::close(fd);
    return fail(Error::os("fstat", e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // With the cap at 4 << 20 bytes the message says 4 MiB. A file of exactly 4194304 bytes is still
  // accepted, as both checks use "greater than".
  auto too_large = [] { return failf("the file is larger than {} MiB", kMaxConfigBytes >> 20); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return too_large();
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::os("read", e));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      ::close(fd);
      return too_large();
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

// write() may take only part of the data: if it accepts 4 of 10 bytes, the next round sends the
// remaining 6. A return of 0 is an error, because the loop would otherwise never advance.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::os("write", errno));
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::path parent_of(const fs::path& p) {
  // A bare "config.toml" has an empty parent, which open() can't use; "." names the same
  // directory.
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

void set_quick_support_dir(fs::path dir) {
  std::lock_guard lock(g_quick_mu);
  // The first directory set wins and later calls are ignored, so the path can't move to another
  // quick-support directory while the program runs.
  if (!g_quick_dir) g_quick_dir = std::move(dir);
}

std::optional<fs::path> quick_support_dir() {
  std::lock_guard lock(g_quick_mu);
  return g_quick_dir;
}

void set_machine_config_dir(fs::path dir) {
  std::lock_guard lock(g_quick_mu);
  if (!g_machine_dir) g_machine_dir = std::move(dir);
}

namespace {
// Decides whether write_config_locked makes the file readable by everyone. Paths are compared as
// written, without resolving links or "..", so another spelling of the same directory gives the
// private mode.
bool is_machine_config(const fs::path& file) {
  std::lock_guard lock(g_quick_mu);
  return g_machine_dir && file.parent_path() == *g_machine_dir;
}
}  // namespace

std::optional<fs::path> config_path() {
  if (const char* p = env("TESSARY_CONFIG")) return fs::path(p);
  {
    // This inner scope releases the mutex before quick_support_dir takes it again; a std::mutex
    // can't be locked twice by one thread.
    std::lock_guard lock(g_quick_mu);
    if (g_machine_dir) return *g_machine_dir / "config.toml";
  }
  if (auto q = quick_support_dir()) return *q / "config.toml";
  if (const char* x = env("XDG_CONFIG_HOME")) return fs::path(x) / "tessary" / "config.toml";
  if (const char* h = env("HOME")) return fs::path(h) / ".config" / "tessary" / "config.toml";
  return std::nullopt;
}

// The result must parse as TOML, because default_config_document feeds it to the parser. Its only
// live lines are `autostart = true` and the `[code]` header. The header has to stay last: a root
// key written after it would belong to the table. Only the access block follows `lang`.
std::string default_config_text(Lang lang) {
  std::string t;
  t += "# Corvantis configuration. Restart Corvantis after editing it (tray menu \"Quit\", then open Corvantis again).\n";
  t += "# Corvantis maintains this file (it saves the control code, the autostart setting and the console's \"My "
       "devices\"); your edits and comments are kept.\n";
  t += "# If it gets deleted by accident, Corvantis recreates it with the default settings, keeping the control code "
       "and your devices.\n";
  t += "\n";
  t += fmt::format("# Relay server address host:port (UDP). Without it the address built into the program is used: {}\n",
                   kBuiltinServer);
  t += fmt::format("# server = \"{}\"\n", kExampleServer);
  t += "\n";
  t += "# SHA-256 fingerprint of the relay server certificate (the 64 hex digits printed in the server log, `:` and "
       "spaces are allowed).\n";
  t += fmt::format(
      "# \"\" means no fixed fingerprint: the server's certificate is remembered on the first connection "
      "([server_trust] below) and a different one is refused later. Without it the built-in fingerprint is used: {}\n",
      kBuiltinServerFp);
  t += "# server_fp = \"\"\n";
  t += "\n";
  t += access_block(lang);
  t += "\n";
  t += kAutostartComment;
  t += "autostart = true\n";
  t += "\n";
  t += "# Control code: assigned by the server the first time, then always the same (across restarts, disconnects "
       "and upgrades).\n";
  t += "# \"Change control code\" in the tray menu gets a new one; delete code and secret to get a new one at the "
       "next start.\n";
  t += "# secret proves to the server that this computer owns the code. It's encrypted with Windows DPAPI, only "
       "Corvantis on this computer can read it\n";
  t += "[code]\n";
  return t;
}

// A previous text that doesn't parse is ignored and the plain defaults are returned. Root settings
// other than `autostart`, for example `server` or `access`, aren't carried over and go back to
// their defaults.
Result<TomlDocument> default_config_document(const std::optional<std::string>& previous) {
  auto fresh = TomlDocument::parse(default_config_text(lang_or_system()));
  if (!fresh) return fresh;
  if (!previous) return fresh;
  auto prev = TomlDocument::parse(*previous);
  if (!prev) return fresh;
  if (auto a = prev->values()["autostart"].boolean()) set_autostart_key(*fresh, *a);
  carry_code(*fresh, *prev);
  carry_server_trust(*fresh, *prev);
  copy_whole(*fresh, *prev, "host", TopKind::HeaderTable);
  copy_whole(*fresh, *prev, "controller", TopKind::HeaderTable);
  copy_whole(*fresh, *prev, "paired", TopKind::ArrayOfTables);
  copy_whole(*fresh, *prev, "device", TopKind::ArrayOfTables);
  return fresh;
}

void set_autostart_key(TomlDocument& doc, bool value) {
  // Replacing the value where it stands is tried first. Otherwise anything else under the name has
  // to go before the insertion, or the document would define `autostart` twice.
  if (doc.replace_root_value("autostart", toml_bool(value))) return;
  // A table or dotted keys named autostart can't hold a boolean in place.
  if (doc.top_kind("autostart") != TopKind::Missing) doc.remove_top("autostart");
  doc.insert_root_key("autostart", toml_bool(value), "\n" + std::string(kAutostartComment));
}

void remember_server_fingerprint(TomlDocument& doc, std::string_view server, const link::Fingerprint& fp) {
  TopKind kind = doc.top_kind("server_trust");
  TomlSection* t = nullptr;
  if (kind == TopKind::Missing) {
    t = &doc.append_table("server_trust", "\n" + std::string(kServerTrustComment));
  } else if (kind == TopKind::HeaderTable && doc.header_table("server_trust")) {
    t = doc.header_table("server_trust");
  } else {
    doc.remove_top("server_trust");
    t = &doc.append_table("server_trust", "");
  }
  TomlDocument::set_key(*t, "server", toml_string(server));
  TomlDocument::set_key(*t, "fp", toml_string(link::fingerprint_hex(fp)));
}

Result<std::optional<std::string>> read_config_text(const fs::path& path) {
  auto r = read_file(path);
  if (!r) return r;
  // A missing file passes through as nullopt; only text that was really read is checked.
  if (*r && !is_valid_utf8(**r)) return fail("stream did not contain valid UTF-8");
  return r;
}

Error invalid_toml_error(const fs::path& path, const Error& parse_error) {
  return Error(fmt::format("{} isn't valid TOML, leaving it alone: {}", path.string(), parse_error.to_string()));
}

LastGood& last_good_config() {
  // Built on first use, which C++ makes thread-safe. Callers must hold `mu` while they touch
  // `text`.
  static LastGood g;
  return g;
}

// Waits without a time limit until the current holder lets go. The lock lives as long as the
// returned object, so the caller must keep it through the whole read, edit and rename.
Result<ConfigDirLock> ConfigDirLock::acquire(const fs::path& config_file) {
  fs::path dir = parent_of(config_file);
  std::error_code ec;
  // The quick-support directory is made once at start and removed at exit: a write after the
  // removal must not bring it back (with default permissions) holding the copy's secrets.
  auto quick = quick_support_dir();
  if (quick && dir == *quick) {
    if (!fs::is_directory(dir, ec)) return fail(Error("the quick support directory is gone").context(dir.string()));
  } else {
    // An existing directory isn't an error here, so `ec` is tested rather than the return value.
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::os("create_dir_all", ec.value()).context(dir.string()));
  }
  // The directory itself carries the lock: writers share no other file than the temporary one.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::os("open", errno).context(dir.string()));
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait; the lock is then simply asked for again.
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return fail(Error::os("flock", e).context(dir.string()));
  }
  // Moving the object into the result leaves -1 behind, so destroying the moved-from one doesn't
  // release the lock.
  return ConfigDirLock(fd);
}

ConfigDirLock::~ConfigDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// The unnamed first parameter isn't used; it makes the caller show that it holds the directory
// lock, which the fixed temporary name relies on.
Status write_config_locked(const ConfigDirLock&, const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  // config.toml becomes config.toml.tmp in the same directory, so the rename stays on one file
  // system and can replace the file in a single step.
  tmp.replace_extension("toml.tmp");
  // The temporary file is always made afresh: a name planted in the directory (a symlink to
  // another file, say) must never receive the text, secrets included. A leftover of a write that
  // died is ours under the directory lock, so it goes first.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(Error::os("unlink", errno).context(tmp.string()));
  // O_EXCL makes the open fail if the name has come back since the unlink. The file starts out
  // private and gets its final mode before any text is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::os("open", errno).context(tmp.string()));
  Status st;
  // The mode given to open is narrowed by the umask; the owner must keep read and write. The
  // machine's file is read by every user's desktop application.
  if (::fchmod(fd, is_machine_config(path) ? 0644 : 0600) != 0) st = fail(Error::os("chmod", errno));
  // `st` keeps the first error: later steps are skipped after a failure, but close() runs in any
  // case. The fsync must come before the rename, or a crash could leave the final name on
  // incomplete content.
  if (st) st = write_all(fd, text);
  if (st && ::fsync(fd) != 0) st = fail(Error::os("fsync", errno));
  if (::close(fd) != 0 && st) st = fail(Error::os("close", errno));
  if (!st) st = fail(std::move(st.error()).context(tmp.string()));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(Error::os("rename", errno).context(path.string()));
  if (!st) {
    // A full disk or a failed rename must not leave a half-written file of secrets behind.
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename itself must reach the disk too, or a crash may bring back the old name.
  int dfd = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or sync the directory isn't reported, because the new file already stands
  // under its name.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Must not be called from inside an edit_config callback. flock belongs to the open file
// description, so the second open of the directory would wait for the lock that the same thread
// already holds.
Status write_config_atomic(const fs::path& path, std::string_view text) {
  auto lock = ConfigDirLock::acquire(path);
  if (!lock) return fail(std::move(lock.error()));
  return write_config_locked(*lock, path, text);
}

Status edit_config(const ConfigEdit& edit) {
  auto path = config_path();
  // With no place for the file this is a success: `edit` isn't run and nothing is written.
  if (!path) return {};
  auto& good = last_good_config();
  // The order is mutex first, then directory lock. The mutex stays held while `edit` runs, so a
  // callback that calls edit_config again would block on itself.
  std::lock_guard lock(good.mu);
  // Another process of this computer (agent and desktop application) may run its own cycle on
  // the same file: the directory lock keeps read, edit and rename of each cycle together.
  auto dir_lock = ConfigDirLock::acquire(*path);
  if (!dir_lock) return fail(std::move(dir_lock.error()));

  auto text = read_config_text(*path);
  if (!text) return fail(std::move(text.error()).context(path->string()));
  // At first start there is no last valid text, so a missing file begins as the plain defaults. If
  // the file was deleted while the program ran, the remembered text supplies the code and devices.
  Result<TomlDocument> doc = *text ? TomlDocument::parse(**text) : default_config_document(good.text);
  if (!doc) {
    // Only a parse error in an existing file gets the "leaving it alone" message; a failure to
    // build the defaults is passed on as it is.
    if (*text) return fail(invalid_toml_error(*path, doc.error()));
    return fail(std::move(doc.error()));
  }
  // A failed edit returns before anything is written, so the file and the remembered text both
  // stay as they were.
  if (auto st = edit(*doc); !st) return st;
  std::string out = doc->render();
  // Our own edits must never turn a valid file into an invalid one.
  if (auto check = parse_toml(out); !check)
    return fail(std::move(check.error()).context("the edited configuration isn't valid TOML"));
  if (auto st = write_config_locked(*dir_lock, *path, out); !st) return st;
  // Updated only after the write succeeded, so text that never reached the file isn't remembered
  // as good.
  good.text = std::move(out);
  return {};
}

Status write_default_config() {
  auto path = config_path();
  if (!path) return {};
  auto text = read_config_text(*path);
  if (!text) return fail(std::move(text.error()).context(path->string()));
  if (*text) {
    // Remembering the text now lets a later edit_config rebuild the file if it is deleted. Invalid
    // content isn't remembered, yet the call still succeeds and the file is left untouched.
    if (parse_toml(**text)) {
      auto& good = last_good_config();
      std::lock_guard lock(good.mu);
      good.text = std::move(**text);
    }
    return {};
  }
  // The edit that changes nothing sends creation through the whole cycle. The file is read again
  // under both locks, so one that another process made in the meantime keeps its settings.
  if (auto st = edit_config([](TomlDocument&) { return Status{}; }); !st) return st;
  TLOG_INFO(kLog, "created {}", path->string());
  return {};
}

}  // namespace tessary::app::config
