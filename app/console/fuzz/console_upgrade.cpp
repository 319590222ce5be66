// Request bytes through the HTTP parser and the console's check: nothing but the exact token
// with an allowed origin may pass.
#include <cstdint>
#include <string_view>
#include <strings.h>

#include <spdlog/sinks/null_sink.h>

#include "app/console/handshake.h"
#include "base/log.h"

using namespace tessary::app::console;

namespace {
const ConsoleToken kToken = ConsoleToken::from_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
constexpr std::uint16_t kPort = 8123;

// The rule written the plain way, as a necessary condition to hold the parser's view against:
// a GET whose target's path is the token, and some Origin header (any letter case, blanks
// around the value) naming an allowed origin.
bool plainly_allowed(std::string_view bytes) {
  auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  std::string_view head = bytes.substr(0, head_end + 2);
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (!line.starts_with("GET ")) return false;
  std::string_view target = line.substr(4, line.find(' ', 4) - 4);
  if (target.substr(0, target.find('?')) != "/0102030405060708090a0b0c0d0e0f10") return false;
  for (auto pos = eol + 2; pos < head.size();) {
    auto next = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = h.find(':');
    if (colon != 6 || strncasecmp(h.data(), "origin", 6) != 0) continue;
    std::string_view v = h.substr(7);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v == "tessary://app" || v == "http://127.0.0.1:8123") return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    tessary::log::install(tessary::log::Filter::default_filter(), std::make_shared<spdlog::sinks::null_sink_mt>(), {});
    return true;
  }();
  (void)quiet;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (judge_upgrade_bytes(bytes, kToken, kPort) == UpgradeVerdict::Accepted && !plainly_allowed(bytes)) __builtin_trap();
  return 0;
}
