/*
 * Converts QualitySettings to and from CBOR and JSON, and brings out-of-range settings back into
 * range. Both forms keep codec and priority numbers that have no name here, so a value from a
 * newer peer survives being read and written again. JSON input, keyed or positional, is first
 * sorted into one slot per field and then checked by shared code. Neither the readers nor the
 * writers call normalized(), so a caller that needs usable values has to do so itself.
 */
#include "proto/quality.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tessary::proto {

// The spellings must agree with the list in read_codec, which turns a name's position into the
// enum value. An unknown codec gives an empty view, so json_entry_codec tests known() first.
std::string_view codec_name(Codec c) {
  switch (c.value) {
    case Codec::H264: return "h264";
    case Codec::H265: return "h265";
    case Codec::AV1: return "av1";
    default: return {};
  }
}

std::string_view video_priority_name(VideoPriority p) {
  switch (p.value) {
    case VideoPriority::Latency: return "latency";
    case VideoPriority::Clarity: return "clarity";
    default: return {};
  }
}

std::string debug_string(Codec c) { return open_enum_debug(c.value, {"H264", "H265", "AV1"}); }
std::string debug_string(VideoPriority p) { return open_enum_debug(p.value, {"Latency", "Clarity"}); }

// Works on its own copy and leaves max_short and adaptive alone. For example, fps 0 becomes 1, fps
// 200 becomes 120 and a bitrate of 50 becomes 100.
QualitySettings normalized(QualitySettings q) {
  q.fps = std::clamp<std::uint8_t>(q.fps, 1, 120);
  q.bitrate_kbps = std::clamp<std::uint32_t>(q.bitrate_kbps, 100, 100000);
  if (!q.codec.known()) q.codec = Codec::H264;
  if (!q.priority.known()) q.priority = VideoPriority::Latency;
  return q;
}

// ---------------------------------------------------------------------------------------
// CBOR

void encode_quality_settings(Writer& w, const QualitySettings& q) {
  // Decides the element count, which must match the number of values written below. An unknown
  // priority also differs from Latency, so it is written out and not lost.
  bool with_priority = q.priority != VideoPriority::Latency;
  w.array(with_priority ? 6 : 5);
  w.uint(q.fps);
  w.uint(q.bitrate_kbps);
  w.uint(q.max_short);
  w.boolean(q.adaptive);
  w.uint(q.codec.value);
  if (with_priority) w.uint(q.priority.value);
}

DecodeResult<QualitySettings> decode_quality_settings(Reader& r) {
  QualitySettings q;
  PROTO_TRY(rec, Positional::open(r));
  PROTO_CHECK(field(rec, "QualitySettings::fps", q.fps));
  PROTO_CHECK(field(rec, "QualitySettings::bitrate_kbps", q.bitrate_kbps));
  PROTO_CHECK(field(rec, "QualitySettings::max_short", q.max_short));
  PROTO_CHECK(field(rec, "QualitySettings::adaptive", q.adaptive));
  PROTO_CHECK(field(rec, "QualitySettings::codec", q.codec));
  // The writer leaves the priority out for Latency, so null here is a type error.
  PROTO_TRY(has_priority, rec.has());
  if (has_priority) {
    // Reads straight from r instead of through field(), so done() has to follow to tell rec that
    // this element was consumed.
    PROTO_CHECK(decode_into(r, q.priority));
    rec.done();
  } else {
    q.priority = VideoPriority::Latency;
  }
  PROTO_CHECK(rec.finish());
  return q;
}

// ---------------------------------------------------------------------------------------
// JSON

nlohmann::ordered_json json_entry_codec(Codec c) {
  // Known codecs become text and others a plain number: H265 gives "h265", while Codec(7) gives 7,
  // which read_codec turns back into Codec(7).
  if (c.known()) return std::string(codec_name(c));
  return c.value;
}

nlohmann::ordered_json json_entry_priority(VideoPriority p) {
  if (p.known()) return std::string(video_priority_name(p));
  return p.value;
}

nlohmann::ordered_json quality_to_value(const QualitySettings& q) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // text. The priority is written even for Latency, unlike in CBOR.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fps"] = q.fps;
  j["bitrateKbps"] = q.bitrate_kbps;
  j["maxShort"] = q.max_short;
  j["adaptive"] = q.adaptive;
  j["codec"] = json_entry_codec(q.codec);
  j["priority"] = json_entry_priority(q.priority);
  return j;
}

std::string write_quality_json(const QualitySettings& q) { return quality_to_value(q).dump(); }

// A key's position is its slot in read_quality and its place in the array form. The optional
// priority must stay last, because the missing-field check covers slots 0 to 4.
static constexpr std::string_view kQualityKeys[] = {"fps", "bitrateKbps", "maxShort", "adaptive", "codec", "priority"};

int quality_field_index(std::string_view key) {
  for (int i = 0; i < 6; ++i)
    if (key == kQualityKeys[i]) return i;
  // One past the last key, meaning no match; read_quality skips such keys.
  return 6;
}

int quality_field_index_raw(std::span<const std::uint8_t> key) {
  return quality_field_index(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// A non-negative integer no greater than `max`; `expected` names the field's type.
static std::expected<std::uint64_t, JsonError> json_uint(const JsonValue& v, std::uint64_t max, std::string_view expected) {
  // A non-negative number is accepted in either integer type of JsonValue, so the result does not
  // depend on which one the parser picked.
  if (v.type == JsonValue::Type::Uint || (v.type == JsonValue::Type::Int && v.i >= 0)) {
    std::uint64_t n = v.type == JsonValue::Type::Uint ? v.u : static_cast<std::uint64_t>(v.i);
    if (n > max) return json_fail(JsonErrorKind::InvalidValue, fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  // Only negative integers get here. They count as a bad value, whereas 1.5 or a string is a wrong
  // type.
  if (v.type == JsonValue::Type::Int)
    return json_fail(JsonErrorKind::InvalidValue, fmt::format("invalid value: integer `{}`, expected {}", v.i, expected));
  return json_wrong_type(v, expected);
}

// A named variant by its exact name, or any number below 2^32.
template <class E>
static std::expected<E, JsonError> read_named_or_number(const JsonValue& v, std::initializer_list<std::string_view> names,
                                                        std::string_view expected) {
  if (v.type == JsonValue::Type::String) {
    std::uint32_t i = 0;
    for (auto n : names) {
      // The position in the list becomes the enum value, so "h265" gives 1. The match is exact,
      // and "H264" is refused.
      if (v.s == n) return E(i);
      ++i;
    }
    std::string list;
    for (auto n : names) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n);
    return json_fail(JsonErrorKind::UnknownVariant, fmt::format("unknown variant `{}`, expected one of {}", v.s, list));
  }
  // Numbers are not limited to the named variants: 7 reads as an unknown codec, while 4294967296
  // is one above the limit and fails.
  auto n = json_uint(v, 0xFFFFFFFF, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  return E(static_cast<std::uint32_t>(*n));
}

std::expected<Codec, JsonError> read_codec(const JsonValue& v) {
  return read_named_or_number<Codec>(v, {"h264", "h265", "av1"}, "the name or number of a Codec");
}

std::expected<VideoPriority, JsonError> read_video_priority(const JsonValue& v) {
  return read_named_or_number<VideoPriority>(v, {"latency", "clarity"}, "the name or number of a VideoPriority");
}

std::expected<QualitySettings, JsonError> read_quality(const JsonValue& v) {
  // One slot per field, pointing into v; a null pointer means the field was absent.
  const JsonValue* fields[6] = {};
  if (v.type == JsonValue::Type::Array) {
    // The positional form: the five fields in order, the priority as an optional sixth.
    if (v.array.size() < 5 || v.array.size() > 6)
      return json_fail(JsonErrorKind::InvalidLength,
                       fmt::format("invalid length {}, expected struct QualitySettings with 5 or 6 elements", v.array.size()));
    for (std::size_t i = 0; i < v.array.size(); ++i) fields[i] = &v.array[i];
  } else if (v.type == JsonValue::Type::Object) {
    for (const auto& [key, value] : v.object) {
      int i = quality_field_index(key);
      // Unknown keys are passed over before the duplicate check, so repeating one is no error.
      if (i == 6) continue;
      if (fields[i]) return json_fail(JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key));
      fields[i] = &value;
    }
    for (int i = 0; i < 5; ++i)
      if (!fields[i]) return json_fail(JsonErrorKind::MissingField, fmt::format("missing field `{}`", kQualityKeys[i]));
  } else {
    return json_wrong_type(v, "struct QualitySettings");
  }
  QualitySettings q;
  // These limits make the narrowing casts further down lossless: 256 is refused here instead of
  // wrapping to 0. An fps of 0 is within the type and is accepted.
  auto fps = json_uint(*fields[0], 0xFF, "u8");
  if (!fps) return std::unexpected(fps.error());
  auto bitrate = json_uint(*fields[1], 0xFFFFFFFF, "u32");
  if (!bitrate) return std::unexpected(bitrate.error());
  auto max_short = json_uint(*fields[2], 0xFFFF, "u16");
  if (!max_short) return std::unexpected(max_short.error());
  if (fields[3]->type != JsonValue::Type::Bool)
    return json_wrong_type(*fields[3], "a boolean");
  auto codec = read_codec(*fields[4]);
  if (!codec) return std::unexpected(codec.error());
  // Tests for absence, not for JSON null. A null priority has a slot and fails in
  // read_video_priority as a wrong type.
  if (fields[5]) {
    auto p = read_video_priority(*fields[5]);
    if (!p) return std::unexpected(p.error());
    q.priority = *p;
  } else {
    q.priority = VideoPriority::Latency;
  }
  q.fps = static_cast<std::uint8_t>(*fps);
  q.bitrate_kbps = static_cast<std::uint32_t>(*bitrate);
  q.max_short = static_cast<std::uint16_t>(*max_short);
  q.adaptive = fields[3]->b;
  q.codec = *codec;
  return q;
}

std::expected<std::optional<QualitySettings>, JsonError> read_optional_quality(const JsonValue& v) {
  // Success with an empty optional, which keeps absent settings distinct from a read error.
  if (v.type == JsonValue::Type::Null) return std::optional<QualitySettings>{};
  auto q = read_quality(v);
  if (!q) return std::unexpected(q.error());
  return std::optional<QualitySettings>{*q};
}

std::expected<QualitySettings, JsonError> read_quality_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  return read_quality(*v);
}

}  // namespace tessary::proto
