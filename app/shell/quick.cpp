/*
 * Decides whether the process runs as quick support, gives such a run a directory of its own and
 * turns the host status into JSON. Detection has to come first: it fills one process-wide state
 * under a once flag, and quick_dir and remove_quick_dir read that state without a lock. The status
 * takes two steps, a snapshot copied out of the view and a writer that appends it to the caller's
 * string. The command-line parser stands apart and works on text alone.
 */
#include "app/shell/quick.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "base/log.h"

namespace tessary::app::shell {
namespace {

constexpr std::string_view kQuickLog = "tessary_lib::quick";

// Quotes and escapes a string for JSON. Invalid UTF-8 becomes the replacement character, where the
// default handler would throw.
std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct QuickState {
  std::once_flag once;
  bool quick = false;
  std::optional<std::filesystem::path> dir;
};
QuickState& quick_state() {
  static QuickState s;
  return s;
}

// Unicode's White_Space property.
bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point at the start of `s` and its length in bytes; {0, 0} when it isn't valid UTF-8.
std::pair<std::uint32_t, std::size_t> first_code_point(std::string_view s) {
  gunichar c = g_utf8_get_char_validated(s.data(), static_cast<gssize>(s.size()));
  // The two values stand for invalid and for incomplete input. A length of 0 makes both trimming
  // loops stop instead of cutting into bytes they can't read.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {0, 0};
  return {c, static_cast<std::size_t>(g_unichar_to_utf8(c, nullptr))};
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = first_code_point(s);
    if (n == 0 || !white_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the start of the last character. For a no-break space,
    // bytes C2 A0, it moves from A0 to C2, decodes 0xa0 and removes both bytes.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    auto [c, n] = first_code_point(s.substr(i));
    if (n == 0 || !white_space(c)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

}  // namespace

std::string exe_from_command_line(std::string_view line) {
  line = trim_white_space(line);
  if (!line.empty() && line.front() == '"') {
    line.remove_prefix(1);
    return std::string(line.substr(0, line.find('"')));
  }
  // Cutting at " --" rather than at the first space keeps unquoted paths with spaces whole:
  // "/opt/my app/x --service" gives "/opt/my app/x". With no " --" the whole line is taken.
  return std::string(trim_white_space(line.substr(0, line.find(" --"))));
}

bool quick_decision(bool installed, std::span<const std::string> args, const std::optional<std::filesystem::path>& exe) {
  bool flag = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--quick"; });
  bool named = false;
  if (exe) {
    std::string stem = exe->stem().string();
    // Full Unicode lower-casing, so "RÁPIDO" matches "rápido".
    char* valid = g_utf8_make_valid(stem.c_str(), static_cast<gssize>(stem.size()));
    // g_utf8_strdown needs valid UTF-8, which a file name needn't be, hence the repaired copy.
    // Both strings are GLib's and are freed with g_free.
    char* lower = g_utf8_strdown(valid, -1);
    std::string l = lower ? lower : "";
    g_free(lower);
    g_free(valid);
    for (std::string_view word : {"suporte", "quick", "rapido", "rápido"})
      if (l.find(word) != std::string::npos) named = true;
  }
  return named || !installed || flag;
}

bool detect_quick_mode(bool installed, std::span<const std::string> args,
                       const std::optional<std::filesystem::path>& exe, const std::filesystem::path& runtime_dir) {
  QuickState& s = quick_state();
  // Callers that arrive during the first decision wait for it; later ones get the stored answer
  // and their arguments are ignored.
  std::call_once(s.once, [&] {
    s.quick = quick_decision(installed, args, exe);
    if (!s.quick) return;
    std::filesystem::path dir = runtime_dir / fmt::format("corvantis-quick-{}", ::getpid());
    // A failure shows later, where config.toml can't be written.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST) ::chmod(dir.c_str(), 0700);
    TLOG_INFO(kQuickLog, "quick support mode", log::field("dir", dir.string()));
    config::set_quick_support_dir(dir);
    s.dir = dir;
  });
  return s.quick;
}

std::optional<std::filesystem::path> quick_dir() { return quick_state().dir; }

void remove_quick_dir() {
  auto dir = quick_state().dir;
  if (!quick_state().quick || !dir) return;
  // A configuration write in progress finishes first; later ones find no directory and make none.
  auto held = config::ConfigDirLock::acquire(*dir / "config.toml");
  std::error_code ec;
  // A directory that is already gone is no error here, so it causes no warning.
  std::filesystem::remove_all(*dir, ec);
  if (ec) TLOG_WARN(kQuickLog, "can't remove {}: {}", dir->string(), ec.message());
}

// Copies the strings, so the result stays usable after the view is gone. Any server state other
// than Connected counts as offline.
QuickStatus quick_status_snapshot(const state::StatusView& v) {
  QuickStatus q;
  q.online = v.host.server.state == proto::ServerState::State::Connected;
  q.code = v.host.code;
  q.pairing = v.host.pairing;
  for (const auto& c : v.host.controllers) q.technicians.push_back(c.peer.name);
  q.waiting = v.host.requests.size();
  return q;
}

// Writes no comma, which is left to the caller. The code goes out as a plain number without
// padding: 4567 stays 4567.
void json_entry_code(std::string& out, const std::optional<std::uint32_t>& code) {
  out += "\"code\":";
  out += code ? std::to_string(*code) : "null";
}

// Appends to `out` without clearing it. The pairing code is a string, so "012345" keeps its
// leading zero. With no technicians the array is written as [].
void write_quick_status_json(std::string& out, const QuickStatus& q) {
  out += "{\"online\":";
  out += q.online ? "true" : "false";
  out += ',';
  json_entry_code(out, q.code);
  out += ",\"pairing\":";
  out += q.pairing ? json_text(*q.pairing) : "null";
  out += ",\"technicians\":[";
  for (std::size_t i = 0; i < q.technicians.size(); ++i) {
    if (i) out += ',';
    out += json_text(q.technicians[i]);
  }
  out += "],\"waiting\":";
  out += std::to_string(q.waiting);
  out += '}';
}

}  // namespace tessary::app::shell
