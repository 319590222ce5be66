/*
 * Turns a page's JSON message into a command name and an arguments object, whose keys can then be
 * looked up without another type check.
 */
#include "app/shell/webview/engine.h"

namespace tessary::app::shell::webview {

using nlohmann::json;

std::optional<PageCall> read_page_call(const json& msg, Reply& reply) {
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    reply.err(json("invalid call: expected {cmd, args}"));
    return std::nullopt;
  }
  json args = msg.contains("args") ? msg["args"] : json::object();
  // Null counts as missing, so args of null becomes {}, while args of [1] is refused below.
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    reply.err(json("invalid call: args must be an object"));
    return std::nullopt;
  }
  return PageCall{msg["cmd"].get<std::string>(), std::move(args)};
}

}  // namespace tessary::app::shell::webview
