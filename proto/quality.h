#pragma once
// QualitySettings: what a controller asks of the host's video. CBOR and JSON forms here; the
// TOML form inside saved devices belongs to the configuration code, which uses this record.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proto/cbor.h"
#include "proto/json.h"
#include "proto/open_enum.h"

namespace tessary::proto {

struct Codec {
  enum : std::uint32_t { H264, H265, AV1 };
  PROTO_OPEN_ENUM(Codec, 3)
};
struct VideoPriority {
  enum : std::uint32_t { Latency, Clarity };
  PROTO_OPEN_ENUM(VideoPriority, 2)
};

// "h264", "h265", "av1"; empty for Unknown.
std::string_view codec_name(Codec c);
std::string_view video_priority_name(VideoPriority p);
std::string debug_string(Codec c);
std::string debug_string(VideoPriority p);

struct QualitySettings {
  std::uint8_t fps = 30;
  std::uint32_t bitrate_kbps = 8000;
  std::uint16_t max_short = 0;  // cap on the picture's short side, 0 = none
  bool adaptive = true;
  Codec codec = Codec::H264;
  VideoPriority priority = VideoPriority::Latency;

  friend bool operator==(const QualitySettings&, const QualitySettings&) = default;
};

// What the host does on arrival and the controller before its introduction: fps 1..120,
// bitrate 100..100000 kbps, an unknown codec or priority becomes H264 and Latency.
QualitySettings normalized(QualitySettings q);

// CBOR: [fps, bitrate_kbps, max_short, adaptive, codec] plus priority when not Latency.
void encode_quality_settings(Writer& w, const QualitySettings& q);
DecodeResult<QualitySettings> decode_quality_settings(Reader& r);
inline DecodeStatus decode_into(Reader& r, QualitySettings& out) {
  PROTO_TRY(v, decode_quality_settings(r));
  out = v;
  return {};
}

// JSON (camelCase keys, all six always written).
nlohmann::ordered_json quality_to_value(const QualitySettings& q);
std::string write_quality_json(const QualitySettings& q);
// The "codec" entry's value: the name, or the number of an Unknown codec.
nlohmann::ordered_json json_entry_codec(Codec c);
nlohmann::ordered_json json_entry_priority(VideoPriority p);
std::expected<QualitySettings, JsonError> read_quality(const JsonValue& v);
// Null reads as absent settings.
std::expected<std::optional<QualitySettings>, JsonError> read_optional_quality(const JsonValue& v);
std::expected<QualitySettings, JsonError> read_quality_json(std::string_view text);
std::expected<Codec, JsonError> read_codec(const JsonValue& v);
std::expected<VideoPriority, JsonError> read_video_priority(const JsonValue& v);
// "fps" 0, "bitrateKbps" 1, "maxShort" 2, "adaptive" 3, "codec" 4, "priority" 5, other 6.
int quality_field_index(std::string_view key);
int quality_field_index_raw(std::span<const std::uint8_t> key);

}  // namespace tessary::proto
