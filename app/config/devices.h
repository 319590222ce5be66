#pragma once
// "My devices": the console's saved hosts, in [[device]] of config.toml. A device's code is
// protected for the account that saved it, so each account reads only its own entries and keeps
// the others' when it saves.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/toml_doc.h"
#include "base/error.h"
#include "proto/problem.h"
#include "proto/quality.h"

namespace tessary::app::config {

inline constexpr const char* kDevicesLog = "tessary_lib::devices";
inline constexpr std::size_t kMaxDevices = 50;
inline constexpr std::size_t kMaxDeviceEntries = 200;

struct Device {
  std::string code;  // six digits in memory; the protected form in the file
  std::optional<std::string> alias;
  std::string name;
  std::string os;
  std::optional<std::array<std::uint8_t, 16>> resume;
  std::optional<std::string> host_key;
  std::int64_t last_used = 0;
  std::optional<proto::QualitySettings> quality;

  friend bool operator==(const Device&, const Device&) = default;
};

// The TOML form of quality settings (an inline table inside a device).
std::string quality_toml(const proto::QualitySettings& q);
// All or nothing: an inline table or a sub-table with valid values.
std::optional<proto::QualitySettings> read_quality_toml(const TomlValue& n);

// JSON: camelCase keys, all eight written; the reader requires "code" and refuses repeated keys.
nlohmann::ordered_json devices_to_json(const std::vector<Device>& list);
std::string write_devices_json(const std::vector<Device>& list);
std::expected<std::vector<Device>, proto::JsonError> read_devices_json(const proto::JsonValue& v);

std::optional<std::string> normalize_host_key(std::string_view text);
std::vector<Device> normalize_devices(std::vector<Device> list);
// The devices of a document's [[device]] blocks, codes as stored; an inline array gives none.
std::vector<Device> read_devices(const TomlTree& doc);
// A device with its plain code, or nothing when the code doesn't open for this account.
std::optional<Device> decode_device_code(Device d);

std::vector<Device> load_devices();
Result<std::vector<Device>> prepare_devices(std::vector<Device> list);
Status write_devices(const std::vector<Device>& prepared);

}  // namespace tessary::app::config
