#pragma once
// A parsed JSON value that keeps repeated object keys, so readers can refuse duplicates, and
// the errors of the readers built on it. No JSON library behind it: includers stay light.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::proto {

// Why a JSON reader failed.
enum class JsonErrorKind : std::uint8_t {
  Syntax, WrongType, InvalidLength, MissingField, DuplicateField, UnknownVariant, InvalidValue,
};
struct JsonError {
  JsonErrorKind kind;
  std::string message;  // names the kind of failure, never bytes of the input
  std::uint32_t line = 0;    // 1-based position of a syntax failure; 0 when there is none
  std::uint32_t column = 0;  // 1-based, in bytes
};
// The message with " at line {} column {}" when the error has a position.
std::string json_error_text(const JsonError& e);

// A parsed JSON value that keeps repeated object keys, so readers can refuse duplicates.
struct JsonMember;
struct JsonValue;
using JsonObject = std::vector<JsonMember>;
using JsonArray = std::vector<JsonValue>;
struct JsonValue {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  JsonArray array;
  JsonObject object;
};
struct JsonMember {
  std::string key;
  JsonValue value;
};
// Nesting limits: the general one, and the console's for the messages of its web interface.
inline constexpr std::size_t kJsonMaxDepth = 256;
inline constexpr std::size_t kConsoleJsonDepth = 128;
// Every value costs a node of the tree, many times the bytes of a short one such as `0,`: the
// console bounds their number so that a message's tree stays a small multiple of its text. Its
// largest real message, an input batch, holds a few hundred.
inline constexpr std::size_t kConsoleJsonValues = 65536;
// More than `max_values` values (containers, members' values and elements, all counted) fails
// with "too many values", without a position.
std::expected<JsonValue, JsonError> parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth,
                                               std::size_t max_values = SIZE_MAX);
// Helpers for readers of JsonValue trees: the type's name in error texts, and the errors.
std::string_view json_type_name(const JsonValue& v);
std::unexpected<JsonError> json_fail(JsonErrorKind kind, std::string message);
// "invalid type: {type}, expected {expected}"
std::unexpected<JsonError> json_wrong_type(const JsonValue& v, std::string_view expected);

}  // namespace tessary::proto
