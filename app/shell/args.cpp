/*
 * Turns raw argument values into a language or a session number, holding no state; a bad value
 * comes back as error text or nullopt, and the caller decides what to answer.
 */
#include "app/shell/args.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessary::app::shell {
namespace {

std::expected<Lang, std::string> lang_named(std::string_view name) {
  if (name == "pt") return Lang::Pt;
  if (name == "en") return Lang::En;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `pt` or `en`", name));
}

}  // namespace

std::expected<Lang, std::string> read_lang(const nlohmann::json& v) {
  if (v.is_string()) return lang_named(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(std::string("invalid type: map, expected map with a single key"));
    auto it = v.begin();
    // The key is judged before its value, so {"fr": 1} is refused for the name, not for the 1.
    auto l = lang_named(it.key());
    if (!l) return l;
    if (!it.value().is_null()) return std::unexpected(std::string("invalid type: expected unit variant"));
    return l;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected string or map", v.type_name()));
}

std::optional<std::uint64_t> read_session_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: with n at
    // 1844674407370955161 a last digit 5 gives exactly UINT64_MAX, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string invalid_arg(std::string_view cmd, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

}  // namespace tessary::app::shell
