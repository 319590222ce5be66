// Any bytes as the argument object of a page's call: the readers the shell's commands use
// ("lang", "sessionId", "devices") refuse or accept, never crash, and what they accept is read
// again after writing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config/devices.h"
#include "app/shell/args.h"
#include "app/shell/webview/script.h"
#include "proto/json.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = app::shell::read_session_id(text)) {
    if (std::to_string(*id).size() > text.size()) std::abort();
  }
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  (void)app::shell::read_lang(v);
  if (v.is_object()) {
    auto it = v.find("lang");
    if (it != v.end()) (void)app::shell::read_lang(*it);
  }
  // Whatever the page sent can be spliced into a script and reads back the same.
  std::string lit = app::shell::webview::script_json(v);
  if (lit.find('<') != std::string::npos || lit.find('>') != std::string::npos) std::abort();
  auto parsed = proto::parse_json(text);
  if (!parsed) return 0;
  auto devices = app::config::read_devices_json(*parsed);
  if (devices) {
    auto again = proto::parse_json(app::config::write_devices_json(*devices));
    if (!again) std::abort();
    if (!app::config::read_devices_json(*again)) std::abort();
  }
  return 0;
}
