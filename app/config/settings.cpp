/*
 * Reads config.toml into a Config, starting from the built-in defaults and overriding key by key.
 * A bad value therefore costs only its own setting, while an unreadable or invalid file gives the
 * defaults for everything. load_config() reads the file at each call, and config() keeps the first
 * result for the process.
 */
#include "app/config/settings.h"

#include "app/config/config.h"
#include "app/config/text.h"
#include "base/log.h"

namespace tessary::app::config {
namespace {

Config defaults() {
  Config c;
  c.server = std::string(kBuiltinServer);
  c.server_fp = std::string(kBuiltinServerFp);
  return c;
}

// `"value"` with the escapes of a quoted string, as the warnings show it.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// One probe target: an address with its port, of the family the key names.
std::optional<proto::SocketAddr> probe_target(const TomlValue& v, bool v6, std::string_view key) {
  auto s = v.string();
  // A missing key or a value that isn't a string ends here without a warning.
  if (!s) return std::nullopt;
  auto text = trim_unicode(*s);
  auto a = proto::SocketAddr::parse(text);
  // An address that parses can still be unusable: "[::1]:9" under v4 has the wrong family, and
  // port 0 can't be a target.
  if (a && a->ip.v6 == v6 && a->port != 0) return a;
  TLOG_WARN(kLog, "config.toml: unusable direct_probes.{} {}, using the public one", key, quoted(text));
  return std::nullopt;
}

Config read_settings(const std::filesystem::path& path) {
  Config c = defaults();
  auto text = read_config_text(path);
  if (!text) {
    TLOG_ERROR(kLog, "can't read {}: {}; using the defaults", path.string(), text.error());
    return c;
  }
  // No text without an error means there is no file, which is normal and not logged.
  if (!*text) return c;
  auto parsed = parse_toml(**text);
  if (!parsed) {
    TLOG_ERROR(kLog, "{}: {}; using the defaults", path.string(), parsed.error());
    return c;
  }
  const TomlTree& t = *parsed;
  if (auto s = t["server"].string()) {
    auto trimmed = trim_unicode(*s);
    if (!trimmed.empty()) c.server = std::string(trimmed);
  }
  // Taken untrimmed and even when empty, since an empty pin is a choice of its own and must
  // replace the built-in one.
  if (auto fp = t["server_fp"].string()) c.server_fp = *fp;
  if (auto a = t["autostart"].boolean()) c.autostart = *a;
  if (auto s = t["access"].string()) {
    auto v = trim_unicode(*s);
    if (v == "open") {
      c.access = Access::Open;
    } else if (v != "pairing") {
      // c.access still holds its default, Pairing, so a misspelt value never opens access.
      TLOG_WARN(kLog, "config.toml: unknown access {}, using \"pairing\"", quoted(v));
    }
  }
  if (auto s = t["consent"].string()) {
    auto v = trim_unicode(*s);
    if (v == "unattended") {
      c.consent = Consent::Unattended;
    } else if (v != "ask") {
      TLOG_WARN(kLog, "config.toml: unknown consent {}, using \"ask\"", quoted(v));
    }
  }
  if (TomlValue code = t["code"]; code.is_table()) {
    auto n = code["code"].integer();
    auto secret = code["secret"].string();
    // Half a pair is useless, so a code without its secret, or the reverse, is dropped.
    if (n && secret) c.code = SavedCode{*n, *secret};
  }
  if (TomlValue probes = t["direct_probes"]; probes.is_table()) {
    c.probe_v4 = probe_target(probes["v4"], false, "v4");
    c.probe_v6 = probe_target(probes["v6"], true, "v6");
  }
  return c;
}

}  // namespace

Config load_config() {
  auto path = config_path();
  if (!path) return defaults();
  // Documented never to fail: even running out of memory ends in the defaults.
  try {
    return read_settings(*path);
  } catch (const std::exception& e) {
    TLOG_ERROR(kLog, "can't read {}: {}; using the defaults", path->string(), e.what());
  }
  return defaults();
}

const Config& config() {
  static const Config c = load_config();
  return c;
}

}  // namespace tessary::app::config
