/*
 * Turns C++ values into JavaScript source and decides which addresses belong to the program.
 * Values are written by dump() and then pass through script_json_text(), the one place where
 * escaping happens. The start and event scripts are built by joining such literals to fixed code;
 * only `extra` is spliced in as code, unescaped. The functions share no state.
 */
#include "app/shell/webview/script.h"

#include <nlohmann/json.hpp>

namespace tessary::app::shell::webview {

std::string script_json(const nlohmann::json& value) {
  return script_json_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string script_json_text(std::string_view text) {
  // In JSON text '<', '>', U+2028 and U+2029 can only stand inside strings, where an escape
  // means the same character.
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The two trailing bytes belong to the character just written: E2 80 A8 is U+2028, so three
      // bytes become six.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string script_string(std::string_view text) { return script_json(nlohmann::json(std::string(text))); }

std::string settled_reply(std::string reply) {
  if (nlohmann::json::accept(reply)) return reply;
  return R"({"err":"invalid reply"})";
}

std::string document_start_script(std::string_view label, std::string_view extra) {
  std::string s = "window.__TESSARY_WINDOW__ = Object.freeze(" + script_json({{"label", std::string(label)}}) + ");";
  if (!extra.empty()) {
    s += ' ';
    s += extra;
  }
  return s;
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return event_script_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string event_script_text(std::string_view event, std::string_view payload_json) {
  return "(function(){var i=window.__TESSARY_IPC__;if(i&&i.dispatch)i.dispatch(" + script_string(event) + "," +
         script_json_text(payload_json) + ");})();";
}

bool is_url_under(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

bool is_app_url(std::string_view url) { return is_url_under(url, kOrigin); }

}  // namespace tessary::app::shell::webview
