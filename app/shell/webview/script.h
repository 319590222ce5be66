#pragma once
// Text that becomes JavaScript source: JSON literals safe to splice into a script, and the
// document-start and event scripts the windows run. Pure; no GTK here.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::app::shell::webview {

// The origin every page of the program is served from, and the scheme behind it.
inline constexpr std::string_view kScheme = "tessary";
inline constexpr std::string_view kOrigin = "tessary://app";
// The same pages in Chromium, which serves them at a secure origin of its own under the local
// host name (intercepted in the browser, never on the network).
inline constexpr std::string_view kWebOrigin = "https://tessary.localhost";

// A JSON literal that can stand anywhere in a script: '<' and '>' are written as \u003c and
// \u003e (no "</script>" or "<!--" ever appears), U+2028 and U+2029 as escapes (older engines
// end a line at them), invalid UTF-8 replaced. Controller-chosen names travel through here.
std::string script_json(const nlohmann::json& value);
// The same for JSON text already written (members in the writer's order).
std::string script_json_text(std::string_view json_text);
std::string script_string(std::string_view text);

// What answers a page's call: `reply` when it is JSON, else an error the page's promise is
// rejected with ({"err":"invalid reply"}), so a malformed answer never leaves it waiting.
std::string settled_reply(std::string reply);

// `window.__TESSARY_WINDOW__ = {"label":…};` followed by `extra`.
std::string document_start_script(std::string_view label, std::string_view extra);

// Calls the page's dispatcher with one event; does nothing on a page without it.
std::string event_script(std::string_view event, const nlohmann::json& payload);
std::string event_script_text(std::string_view event, std::string_view payload_json);

// True for tessary://app/… (and the bare origin): the only documents a window may show and the
// only ones whose calls are answered.
bool is_app_url(std::string_view url);
// The same for any origin: `url` is `origin` itself or a path under it.
bool is_url_under(std::string_view url, std::string_view origin);

}  // namespace tessary::app::shell::webview
