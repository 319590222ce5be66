#pragma once
// Value texts for new or replaced values of a TomlDocument, and the calendar arithmetic of
// TOML's dates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::app::config {

std::string toml_string(std::string_view s);
std::string toml_bool(bool b);
std::string toml_int(std::int64_t v);
// Milliseconds since 1970-01-01 UTC as an offset date-time in whole seconds with `Z`;
// nullopt when the year would be outside 1..9999 (the range a TOML date can spell).
std::optional<std::string> toml_datetime_ms(std::int64_t ms);
// A bare key when it can be one, else a quoted key.
std::string toml_key(std::string_view k);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace tessary::app::config
