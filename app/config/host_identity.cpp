/*
 * Works out the host's display name and system text, and the folders and mounted file systems that
 * a file browser can start from. System facts come through the source objects passed in, so the
 * tests can use fakes. list_places first settles whose folders to offer, then reads that user's
 * user-dirs.dirs with the KEY=value parser that os-release also goes through, and adds the mounts
 * last. Missing or unusable input leads to a fallback or a shorter list.
 */
#include "app/config/host_identity.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/config/text.h"
#include "base/utf8.h"

namespace tessary::app::config {
namespace fs = std::filesystem;
namespace {

// user-dirs.dirs is a few hundred bytes; anything past this isn't one.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

// Trimming serves just the blank test, so a usable value keeps its spaces: " pc2 " stays " pc2 ",
// while "   " counts as unset.
std::optional<std::string> usable_env(const os::HostInfoSource& src, std::string_view name) {
  auto v = src.env(name);
  if (!v || !is_valid_utf8(*v) || trim_unicode(*v).empty()) return std::nullopt;
  return v;
}

// One value of a shell-like KEY=value line: double quotes with backslash escapes, single
// quotes, or a bare word.
std::string shell_value(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // The bound keeps the closing quote out of an escape's reach: in "a\" the backslash is the
      // last inner character, so it is kept. Elsewhere it is dropped and the next character taken
      // literally.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> key_value(std::string_view text, std::string_view key) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l[0] == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || trim(l.substr(0, eq)) != key) continue;
    // The scan goes on after a match, so a later line for the same key replaces the earlier one,
    // as in a shell.
    found = shell_value(l.substr(eq + 1));
  }
  return found;
}

std::string os_text(const os::HostInfoSource& src) {
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = src.read_file(p);
    if (!text) continue;
    // A blank PRETTY_NAME falls through to NAME and VERSION; a file without a usable name sends
    // the loop to the next path.
    if (auto pretty = key_value(*text, "PRETTY_NAME"); pretty && !trim(*pretty).empty()) return *pretty;
    auto name = key_value(*text, "NAME");
    auto version = key_value(*text, "VERSION");
    if (name && !name->empty()) return version && !version->empty() ? *name + " " + *version : *name;
  }
  return "Linux";
}

// Mount points of real file systems: block devices and network shares, not the kernel's own.
std::vector<fs::path> mounted_drives(const os::HostInfoSource& src) {
  std::vector<fs::path> out{"/"};
  auto text = src.read_file("/proc/self/mounts");
  if (!text) return out;
  static const std::string_view kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs", "fuse.sshfs"};
  static const std::string_view kSkipUnder[] = {"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/etc", "/var/lib"};
  auto unescape = [](std::string_view s) {  // spaces and the like arrive as \040
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        // Three octal digits make one byte: \040 is 0*64 + 4*8 + 0 = 32, a space.
        r.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
      } else {
        r.push_back(s[i]);
      }
    }
    return r;
  };
  std::istringstream in(*text);
  std::string source, point, type, rest;
  // Splitting on white space comes before unescape, so an escaped space can't cut a mount point in
  // two. getline uses up the line, so the next round starts at a new source.
  while (in >> source >> point >> type && std::getline(in, rest)) {
    bool network = std::find(std::begin(kNetwork), std::end(kNetwork), type) != std::end(kNetwork);
    if (!network && source.rfind("/dev/", 0) != 0) continue;
    std::string p = unescape(point);
    bool removable = p.rfind("/run/media/", 0) == 0;
    bool skip = false;
    // The added "/" limits a match to whole path components: /boot/efi is skipped, /bootdisk is
    // not.
    for (auto prefix : kSkipUnder)
      if (p == prefix || p.rfind(std::string(prefix) + "/", 0) == 0) skip = true;
    if (skip && !removable) continue;
    out.emplace_back(p);
  }
  // The leading "/" stays out of the sort to keep its place. A "/" found in the mounts sorts next
  // to it, where unique drops it.
  std::sort(out.begin() + 1, out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

HostIdentity compute_host_identity(const os::HostInfoSource& src) {
  HostIdentity id;
  if (auto n = usable_env(src, "COMPUTERNAME"))
    id.name = *n;
  else if (auto h = usable_env(src, "HOSTNAME"))
    id.name = *h;
  else
    id.name = src.hostname();
  id.os = os_text(src);
  return id;
}

const HostIdentity& host_identity() {
  static const HostIdentity id = compute_host_identity(*os::system_host_info());
  return id;
}

Places list_places(const os::HostInfoSource& src, const os::ConsoleUserSource& console, Lang lang) {
  // Whose folders: the user signed in at the console. When that can't be told, a process of an
  // ordinary user offers its own; root's home is never offered (the agent runs as root).
  struct Owner {
    fs::path home;
    unsigned uid;
    fs::path base;  // user-dirs.dirs is read below here
    fs::path rel;
  };
  std::optional<Owner> owner;
  if (auto u = console.console_user()) {
    // A console user who is root or has a relative home leaves owner empty, without trying the
    // branch below. XDG_CONFIG_HOME isn't consulted, since it describes the process's environment
    // and not this user's.
    if (u->uid != 0 && u->home.is_absolute()) owner = Owner{u->home, u->uid, u->home, fs::path(".config") / "user-dirs.dirs"};
  } else if (src.uid() != 0) {
    std::optional<fs::path> home;
    if (auto h = usable_env(src, "HOME"); h && fs::path(*h).is_absolute())
      home = fs::path(*h);
    else
      home = src.passwd_home();
    if (home) {
      auto xdg = usable_env(src, "XDG_CONFIG_HOME");
      fs::path config_home = xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) : *home / ".config";
      owner = Owner{*home, src.uid(), config_home, "user-dirs.dirs"};
    }
  }

  Places out;
  std::optional<fs::path> desktop, documents, downloads;
  if (owner) {
    const fs::path& home = owner->home;
    auto dirs = src.read_user_file(owner->base, owner->rel, owner->uid, kMaxUserDirsBytes);
    // The values are text: "$HOME/…" or an absolute path, nothing else is expanded.
    auto user_dir = [&](const char* key, const char* fallback) -> std::optional<fs::path> {
      std::optional<std::string> v;
      if (dirs) v = key_value(*dirs, key);
      // A missing key gets the usual folder name, while a key set to an unusable value drops the
      // place.
      if (!v) return home / fallback;
      std::string s = *v;
      // substr(5) cuts off "$HOME": with home /home/bo, "$HOME/b" becomes /home/bo/b. "${HOME}/dl"
      // doesn't match, so it stays relative and is dropped.
      if (s == "$HOME" || s.starts_with("$HOME/")) s = home.string() + s.substr(5);
      // The comparison below ends both sides with a separator, so /home/bo/ and /home/bo count as
      // the same folder.
      fs::path p(s);
      // A folder set to the home folder itself means the user switched it off.
      if (!p.is_absolute() || (p / "").lexically_normal() == (home / "").lexically_normal()) return std::nullopt;
      return p;
    };
    desktop = user_dir("XDG_DESKTOP_DIR", "Desktop");
    documents = user_dir("XDG_DOCUMENTS_DIR", "Documents");
    downloads = user_dir("XDG_DOWNLOAD_DIR", "Downloads");
  }
  fs::path base = downloads ? *downloads : owner ? owner->home : src.temp_dir();
  out.product_folder = base / "Corvantis";
  bool en = lang == Lang::En;
  if (owner) out.places.push_back({en ? "Home folder" : "Pasta do usuário", owner->home});
  if (desktop) out.places.push_back({en ? "Desktop" : "Área de Trabalho", *desktop});
  if (documents) out.places.push_back({en ? "Documents" : "Documentos", *documents});
  if (downloads) out.places.push_back({"Downloads", *downloads});
  out.drives = mounted_drives(src);
  return out;
}

Places list_places() {
  return list_places(*os::system_host_info(), *os::console_user_source(), lang_or_system());
}

}  // namespace tessary::app::config
