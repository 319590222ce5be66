/*
 * Converts the saved device list between Device structs, JSON and the [[device]] blocks of
 * config.toml. Loading runs read_devices, then decode_device_code on each entry, then
 * normalize_devices on those that opened. Saving takes two calls: prepare_devices encrypts the
 * codes and adds the entries this account can't open, and write_devices then replaces all blocks
 * with that list. write_devices doesn't encrypt or merge by itself, so a list that skipped
 * prepare_devices would put plain codes in the file and drop other accounts' entries.
 */
#include "app/config/devices.h"

#include <algorithm>
#include <cstring>

#include "app/config/config.h"
#include "app/config/protect.h"
#include "app/config/text.h"
#include "base/log.h"
#include "base/utf8.h"

namespace tessary::app::config {
namespace {

using proto::JsonError;
using proto::JsonErrorKind;
using proto::JsonValue;

constexpr std::string_view kDeviceComment =
    "# My devices: computers the console has connected to, saved automatically (\"My devices\" on the New "
    "connection page, up to 50).\n"
    "# code is encrypted with your Windows account; other accounts and computers can't read it. To add one by "
    "hand, just write the 6 digits.\n";
constexpr std::size_t kMaxText = 200;
// Counted after trimming; both the reader and the writer skip a device whose code is longer.
constexpr std::size_t kMaxCodeBytes = 1024;

// Accepts 100000 to 999999 as text: 123456 passes, 012345 and 12345 don't. It also tells a code
// written by hand from an encrypted one.
bool plain_code(std::string_view c) {
  if (c.size() != 6 || c[0] == '0') return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Trimming comes first so that leading spaces don't use up the 200 characters.
std::string clip(std::string_view s) { return first_chars(trim_unicode(s), kMaxText); }


// Both JSON forms fill f with pointers into v, so one set of checks below serves them both; a null
// pointer means that the field was left out.
std::expected<Device, JsonError> read_device_json(const JsonValue& v) {
  // The order is fixed: it gives the positional form its meaning, and the f[0] to f[7] below rely
  // on it, such as f[4] for resume.
  static constexpr std::string_view kKeys[] = {"code", "alias", "name", "os", "resume", "hostKey", "lastUsed", "quality"};
  const JsonValue* f[8] = {};
  if (v.type == JsonValue::Type::Array) {
    // The positional form: fields in key order; those with a default may be left off the end.
    if (v.array.empty() || v.array.size() > 8)
      return json_fail(JsonErrorKind::InvalidLength,
                       fmt::format("invalid length {}, expected struct Device with 8 elements", v.array.size()));
    for (std::size_t i = 0; i < v.array.size(); ++i) f[i] = &v.array[i];
  } else if (v.type != JsonValue::Type::Object) {
    return json_wrong_type(v, "struct Device");
  }
  for (const auto& m : v.object) {
    auto it = std::find(std::begin(kKeys), std::end(kKeys), m.key);
    // Unknown keys are ignored, so JSON with extra fields still reads.
    if (it == std::end(kKeys)) continue;
    auto i = it - std::begin(kKeys);
    // The test is on the pointer, not the value, so a key given first as null and then as text is
    // also refused.
    if (f[i]) return json_fail(JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", m.key));
    f[i] = &m.value;
  }
  if (!f[0]) return json_fail(JsonErrorKind::MissingField, "missing field `code`");
  Device d;
  auto str = [&](const JsonValue* x, std::string& out) -> std::expected<void, JsonError> {
    if (x->type != JsonValue::Type::String) return json_wrong_type(*x, "a string");
    out = x->s;
    return {};
  };
  // For alias, resume and hostKey, null means the same as absent. The name, os and lastUsed fields
  // may be absent, but a null there is a type error.
  auto null = [](const JsonValue* x) { return !x || x->type == JsonValue::Type::Null; };
  if (auto r = str(f[0], d.code); !r) return std::unexpected(r.error());
  if (!null(f[1])) {
    std::string a;
    if (auto r = str(f[1], a); !r) return std::unexpected(r.error());
    d.alias = std::move(a);
  }
  if (f[2])
    if (auto r = str(f[2], d.name); !r) return std::unexpected(r.error());
  if (f[3])
    if (auto r = str(f[3], d.os); !r) return std::unexpected(r.error());
  if (!null(f[4])) {
    if (f[4]->type != JsonValue::Type::Array) return json_wrong_type(*f[4], "an array of 16 bytes");
    if (f[4]->array.size() != 16)
      return json_fail(JsonErrorKind::InvalidLength,
                       fmt::format("invalid length {}, expected an array of length 16", f[4]->array.size()));
    std::array<std::uint8_t, 16> r{};
    for (std::size_t i = 0; i < 16; ++i) {
      const auto& b = f[4]->array[i];
      // A whole number may arrive as Uint or Int, so both are range-checked; without that, 256
      // would be cut to 0 by the cast.
      bool ok = (b.type == JsonValue::Type::Uint && b.u <= 255) || (b.type == JsonValue::Type::Int && b.i >= 0 && b.i <= 255);
      if (!ok) return json_wrong_type(b, "u8");
      r[i] = static_cast<std::uint8_t>(b.type == JsonValue::Type::Uint ? b.u : static_cast<std::uint64_t>(b.i));
    }
    d.resume = r;
  }
  if (!null(f[5])) {
    std::string k;
    if (auto r = str(f[5], k); !r) return std::unexpected(r.error());
    d.host_key = std::move(k);
  }
  if (f[6]) {
    const auto& n = *f[6];
    // An unsigned value above INT64_MAX is refused, as the cast would make it negative.
    if (n.type == JsonValue::Type::Int)
      d.last_used = n.i;
    else if (n.type == JsonValue::Type::Uint && n.u <= static_cast<std::uint64_t>(INT64_MAX))
      d.last_used = static_cast<std::int64_t>(n.u);
    else
      return json_wrong_type(n, "i64");
  }
  if (f[7]) {
    auto q = proto::read_optional_quality(*f[7]);
    if (!q) return std::unexpected(q.error());
    d.quality = *q;
  }
  return d;
}

// The TOML table of one device, in the writer's key order.
TomlSection device_block(const Device& d) {
  TomlSection s;
  s.array = true;
  s.path = {"device"};
  s.header_raw = "[[device]]\n";
  auto add = [&](const char* key, std::string value) {
    TomlEntry e;
    e.key = {key};
    e.key_raw = key;
    e.value_raw = std::move(value);
    s.entries.push_back(std::move(e));
  };
  add("code", toml_string(trim(d.code)));
  // The name is written even when empty, while an empty alias or os is left out.
  add("name", toml_string(clip(d.name)));
  if (d.alias) {
    std::string a = clip(*d.alias);
    if (!a.empty()) add("alias", toml_string(a));
  }
  if (std::string o = clip(d.os); !o.empty()) add("os", toml_string(o));
  // Zero stands for an unknown time; the key is left out and read_devices gives 0 again.
  if (d.last_used > 0)
    if (auto when = toml_datetime_ms(d.last_used)) add("last_used", *when);
  if (d.quality) add("quality", quality_toml(*d.quality));
  if (d.resume) add("resume", toml_string(base64_encode(*d.resume)));
  if (d.host_key)
    if (auto k = normalize_host_key(*d.host_key)) add("host_key", toml_string(*k));
  return s;
}

}  // namespace

std::string quality_toml(const proto::QualitySettings& q) {
  std::string codec(proto::codec_name(q.codec));
  // read_quality_toml rejects the whole table over an unknown codec, so an empty name here would
  // lose the other settings too.
  if (codec.empty()) codec = "h264";
  std::string out = fmt::format("{{ fps = {}, bitrate_kbps = {}, max_short = {}, adaptive = {}, codec = {}", q.fps,
                                q.bitrate_kbps, q.max_short, toml_bool(q.adaptive), toml_string(codec));
  // Only Clarity is written; a missing priority reads back as Latency.
  if (q.priority == proto::VideoPriority::Clarity) out += ", priority = \"clarity\"";
  return out + " }";
}

std::optional<proto::QualitySettings> read_quality_toml(const TomlValue& t) {
  if (!t.is_table()) return std::nullopt;
  auto codec = t["codec"].string();
  auto fps = t["fps"].integer();
  auto bitrate = t["bitrate_kbps"].integer();
  auto max_short = t["max_short"].integer();
  auto adaptive = t["adaptive"].boolean();
  if (!codec || !fps || !bitrate || !max_short || !adaptive) return std::nullopt;
  proto::QualitySettings q;
  // Codec names match in any letter case, so a hand-written "H265" works.
  std::string c = ascii_lower(*codec);
  if (c == "h264")
    q.codec = proto::Codec::H264;
  else if (c == "h265")
    q.codec = proto::Codec::H265;
  else if (c == "av1")
    q.codec = proto::Codec::AV1;
  else
    return std::nullopt;
  // The ranges are checked on the 64-bit values before narrowing: an fps of 300 would otherwise
  // become 44 in eight bits.
  if (*fps < 1 || *fps > 120 || *bitrate < 0 || *bitrate > 4294967295LL || *max_short < 0 || *max_short > 65535)
    return std::nullopt;
  q.fps = static_cast<std::uint8_t>(*fps);
  q.bitrate_kbps = static_cast<std::uint32_t>(*bitrate);
  q.max_short = static_cast<std::uint16_t>(*max_short);
  q.adaptive = *adaptive;
  // The one optional key: a missing or unknown priority means Latency and doesn't reject the
  // table.
  auto prio = t["priority"].string();
  q.priority = prio && *prio == "clarity" ? proto::VideoPriority::Clarity : proto::VideoPriority::Latency;
  return q;
}

// ordered_json keeps insertion order, so the keys come out in the same order as kKeys.
nlohmann::ordered_json devices_to_json(const std::vector<Device>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : list) {
    nlohmann::ordered_json o;
    o["code"] = d.code;
    o["alias"] = d.alias ? nlohmann::ordered_json(*d.alias) : nullptr;
    o["name"] = d.name;
    o["os"] = d.os;
    o["resume"] = d.resume ? nlohmann::ordered_json(*d.resume) : nullptr;
    o["hostKey"] = d.host_key ? nlohmann::ordered_json(*d.host_key) : nullptr;
    o["lastUsed"] = d.last_used;
    o["quality"] = d.quality ? proto::quality_to_value(*d.quality) : nullptr;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string write_devices_json(const std::vector<Device>& list) { return devices_to_json(list).dump(); }

// One bad element fails the whole list, so a caller never gets part of it.
std::expected<std::vector<Device>, JsonError> read_devices_json(const JsonValue& v) {
  if (v.type != JsonValue::Type::Array) return json_wrong_type(v, "a sequence");
  std::vector<Device> out;
  for (const auto& el : v.array) {
    auto d = read_device_json(el);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// Trims and lowercases before the check, so keys that differ only in case or outer spaces end up
// equal.
std::optional<std::string> normalize_host_key(std::string_view text) {
  std::string k = ascii_lower(trim_unicode(text));
  if (!is_hex64(k)) return std::nullopt;
  return k;
}

// Expects plain codes: an encrypted one fails plain_code and is erased. Sorting by last use comes
// before the duplicate check, so the newest entry of a code wins: with 123456 used at 5 and at 9,
// the one at 9 stays. The stable sort keeps the given order for equal times.
std::vector<Device> normalize_devices(std::vector<Device> list) {
  std::erase_if(list, [](const Device& d) { return !plain_code(d.code); });
  std::stable_sort(list.begin(), list.end(), [](const Device& a, const Device& b) { return a.last_used > b.last_used; });
  std::vector<Device> out;
  for (auto& d : list) {
    if (std::any_of(out.begin(), out.end(), [&](const Device& o) { return o.code == d.code; })) continue;
    // The list is sorted by now, so what is cut beyond 50 was used no later than what is kept.
    if (out.size() == kMaxDevices) break;
    d.name = clip(d.name);
    d.os = clip(d.os);
    if (d.alias) {
      d.alias = clip(*d.alias);
      if (d.alias->empty()) d.alias.reset();
    }
    if (d.host_key) d.host_key = normalize_host_key(*d.host_key);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Device> read_devices(const TomlTree& doc) {
  std::vector<Device> out;
  TomlValue arr = doc["device"];
  if (!arr.is_table_blocks()) return out;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    // Counts accepted devices rather than blocks, so skipped blocks don't use up the limit.
    if (out.size() == kMaxDeviceEntries) break;
    TomlValue t = arr[i];
    auto code = t["code"].string();
    if (!code) continue;
    std::string_view c = trim(*code);
    if (c.empty() || c.size() > kMaxCodeBytes) continue;
    Device d;
    d.code = std::string(c);
    if (auto a = t["alias"].string()) {
      std::string s = clip(*a);
      if (!s.empty()) d.alias = std::move(s);
    }
    if (auto n = t["name"].string()) d.name = clip(*n);
    if (auto o = t["os"].string()) d.os = clip(*o);
    if (auto r = t["resume"].string()) {
      auto bytes = base64_decode(trim(*r));
      // A resume value of the wrong length is dropped, but the device is kept.
      if (bytes && bytes->size() == 16) {
        d.resume.emplace();
        std::memcpy(d.resume->data(), bytes->data(), 16);
      }
    }
    TomlValue lu = t["last_used"];
    // Accepts an integer, taken as milliseconds as it stands, or the TOML date-time that
    // device_block writes; anything else gives 0.
    d.last_used = lu.integer() ? *lu.integer() : lu.ms_since_epoch().value_or(0);
    d.quality = read_quality_toml(t["quality"]);
    if (auto k = t["host_key"].string()) d.host_key = normalize_host_key(*k);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Device> decode_device_code(Device d) {
  // A code typed in by hand is taken as it is, without decryption.
  if (plain_code(d.code)) return d;
  auto bytes = unprotect_secret(d.code, SecretRole::DeviceCode);
  if (!bytes) return std::nullopt;
  std::string code(bytes->begin(), bytes->end());
  // Opening isn't enough: the decrypted text must be a valid code too.
  if (!plain_code(code)) return std::nullopt;
  d.code = std::move(code);
  return d;
}

// Failures give an empty list; only invalid TOML is logged, while a missing path or file passes
// silently.
std::vector<Device> load_devices() {
  auto path = config_path();
  if (!path) return {};
  auto text = read_config_text(*path);
  if (!text || !*text) return {};
  auto doc = parse_toml(**text);
  if (!doc) {
    TLOG_WARN(kDevicesLog, "config.toml isn't valid TOML, can't read the saved devices");
    return {};
  }
  std::vector<Device> mine;
  for (auto& d : read_devices(*doc))
    if (auto plain = decode_device_code(std::move(d))) mine.push_back(std::move(*plain));
  // Normalizing has to follow decoding, since it would erase the codes that are still encrypted.
  return normalize_devices(std::move(mine));
}

Result<std::vector<Device>> prepare_devices(std::vector<Device> list) {
  // Must run before the codes are encrypted, for normalize_devices keeps only plain ones.
  std::vector<Device> out = normalize_devices(std::move(list));
  for (auto& d : out) {
    auto p = protect_secret(d.code, SecretRole::DeviceCode);
    // One code that can't be protected fails the whole call, so no list with a plain code reaches
    // write_devices.
    if (!p) return fail(std::move(p.error()));
    d.code = std::move(*p);
  }
  // Entries that this account can't open belong to another account (or computer): keep them.
  if (auto path = config_path()) {
    auto text = read_config_text(*path);
    if (text && *text) {
      if (auto doc = parse_toml(**text)) {
        // Entries this account can open aren't carried over. That is how a removed device
        // disappears: if it isn't in the given list, nothing brings it back.
        for (auto& d : read_devices(*doc))
          if (!decode_device_code(d)) out.push_back(std::move(d));
      }
    }
  }
  // This account's devices come first, so the cut falls on the kept ones: 50 own and 160 others
  // make 210, and the last 10 go.
  if (out.size() > kMaxDeviceEntries) out.resize(kMaxDeviceEntries);
  return out;
}

Status write_devices(const std::vector<Device>& prepared) {
  std::vector<TomlSection> blocks;
  for (std::size_t i = 0; i < prepared.size() && i < kMaxDeviceEntries; ++i) {
    std::string_view code = trim(prepared[i].code);
    // Skips codes that read_devices would refuse, and those with a line break inside.
    if (code.empty() || code.size() > kMaxCodeBytes || code.find_first_of("\r\n") != std::string_view::npos) continue;
    blocks.push_back(device_block(prepared[i]));
  }
  // The section comment hangs on the first block, so an empty list writes no comment either.
  if (!blocks.empty()) blocks.front().decor = "\n" + std::string(kDeviceComment);
  return edit_config([&](TomlDocument& doc) -> Status {
    // The old blocks go before the new ones are added, so the list is replaced rather than
    // extended; an empty list just clears it.
    doc.remove_top("device");
    doc.append_sections(blocks);
    return {};
  });
}

}  // namespace tessary::app::config
