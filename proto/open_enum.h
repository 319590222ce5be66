#pragma once
// Enumerations without data travel as plain numbers, and a reader never fails on a number it
// doesn't know: it keeps it as the enumeration's `Unknown` value and writes it back unchanged.
// Holding the number itself gives exactly that: known() tells a named variant from Unknown(n),
// and an Unknown can never hold the number of a named one.
//
//   struct Codec { enum : std::uint32_t { H264, H265, AV1 }; PROTO_OPEN_ENUM(Codec, 3) };
//   Codec c = Codec::AV1;  c.known();  c.value;

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#define PROTO_OPEN_ENUM(Name, Count)                                        \
  std::uint32_t value = 0;                                                  \
  constexpr Name() = default;                                               \
  constexpr Name(std::uint32_t v) : value(v) {}                             \
  constexpr bool known() const { return value < (Count); }                  \
  friend constexpr bool operator==(const Name&, const Name&) = default;

namespace tessary::proto {

// "Name" for a known value, "Unknown(n)" otherwise: the debug form used in log lines.
inline std::string open_enum_debug(std::uint32_t v, std::initializer_list<std::string_view> names) {
  if (v < names.size()) return std::string(names.begin()[v]);
  return "Unknown(" + std::to_string(v) + ")";
}

}  // namespace tessary::proto
