/*
 * Answers the pages' named calls by looking the name up in a table and running the matching member
 * function. A handler that takes arguments checks them first through CallArgs, which sends the
 * refusal itself, so the handler just returns. Quick work is answered on the calling thread; the
 * console address goes to the runtime, device lists go to its blocking pool and clipboard text
 * arrives in a GTK callback. Those later answers hold their own shared copy of the reply, because
 * the call is only a reference that they must not keep.
 */
#include "app/shell/commands.h"

#include <gtk/gtk.h>

#include <string_view>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "app/config/devices.h"
#include "app/shell/approvals.h"
#include "app/shell/args.h"
#include "app/shell/console_endpoint.h"
#include "app/shell/mode.h"
#include "app/shell/quick.h"
#include "app/shell/tray/actions.h"
#include "base/rt/runtime.h"
#include "proto/json.h"
#include "proto/problem_json.h"

namespace tessary::app::shell {
namespace {

using nlohmann::json;

json problem_value(const proto::Problem& p) { return json::parse(proto::write_problem_json(p)); }
json failed_problem(std::string detail) { return problem_value(proto::Problem::failed(std::move(detail))); }

// A call's arguments. A missing or unreadable one is answered with the framework's
// invalid-argument error, and the command doesn't run.
class CallArgs {
 public:
  explicit CallArgs(webview::Call& call) : call_(call) {}

  // Sends the call's one answer, so a handler must return straight after it and not reply again.
  void refuse(std::string_view key, std::string_view why) { call_.reply->err(json(invalid_arg(call_.cmd, key, why))); }
  // A key present with the value null passes here; the type is for the caller to check. The
  // pointer leads into the call's own arguments, so it must not be kept past the handler.
  const json* required(std::string_view key) {
    auto it = call_.args.find(std::string(key));
    if (it != call_.args.end()) return &*it;
    refuse(key, fmt::format("missing required key {}", key));
    return nullptr;
  }
  std::optional<bool> boolean(std::string_view key) {
    const json* v = required(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
      refuse(key, fmt::format("invalid type: {}, expected a boolean", v->type_name()));
      return std::nullopt;
    }
    return v->get<bool>();
  }
  const std::string* text(std::string_view key) {
    const json* v = required(key);
    if (!v) return nullptr;
    if (!v->is_string()) {
      refuse(key, fmt::format("invalid type: {}, expected a string", v->type_name()));
      return nullptr;
    }
    return &v->get_ref<const std::string&>();
  }

 private:
  webview::Call& call_;
};

}  // namespace

struct Commands::Entry {
  std::string_view name;
  void (Commands::*run)(webview::Call&);
};

// A new command needs its line here as well as its member function. Names are matched whole and by
// case, and the first match wins.
const Commands::Entry Commands::kTable[] = {
    {"console_url", &Commands::console_url},
    {"set_language", &Commands::set_language},
    {"devices_load", &Commands::devices_load},
    {"devices_save", &Commands::devices_save},
    {"quick_status", &Commands::quick_status},
    {"clipboard_text", &Commands::clipboard_text},
    {"set_fullscreen", &Commands::set_fullscreen},
    {"window_fullscreen", &Commands::window_fullscreen},
    {"switch_to_host", &Commands::switch_to_host},
    {"answer_request", &Commands::answer_request},
    {"quick_disconnect", &Commands::quick_disconnect},
};

bool Commands::invoke(webview::Call& call) {
  for (const Entry& e : kTable) {
    if (e.name != call.cmd) continue;
    (this->*e.run)(call);
    return true;
  }
  return false;
}

void Commands::console_url(webview::Call& call) {
  // Starting the listener binds a socket and reads the settings: on the runtime, not here.
  boost::asio::post(t_.runtime.executor(), [this, reply = call.reply] {
    auto url = t_.console.url();
    url ? reply->ok(json(*url)) : reply->err(proto::write_problem_json(url.error()));
  });
}

void Commands::set_language(webview::Call& call) {
  CallArgs args(call);
  const json* v = args.required("lang");
  if (!v) return;
  auto lang = read_lang(*v);
  if (!lang) return args.refuse("lang", lang.error());
  tray::switch_language(t_.tray, *lang);
  call.reply->ok(json(nullptr));
}

void Commands::devices_load(webview::Call& call) {
  boost::asio::post(t_.runtime.blocking_pool(), [this, reply = call.reply] {
    // A list still waiting for the agent is what the user saved last.
    std::optional<std::vector<config::Device>> waiting = t_.modes.devices_waiting();
    // The optional is tested, not the list's length: a saved empty list that still waits is shown
    // as empty instead of bringing back the loaded devices.
    std::vector<config::Device> list = waiting ? std::move(*waiting) : config::load_devices();
    reply->ok(config::write_devices_json(list));
  });
}

void Commands::devices_save(webview::Call& call) {
  CallArgs args(call);
  const json* v = args.required("devices");
  if (!v) return;
  // Written out and parsed again because read_devices_json takes the value that proto's own parser
  // makes. Both steps run before the post, so a malformed list is refused as a bad argument and
  // nothing is saved.
  auto parsed = proto::parse_json(v->dump());
  if (!parsed) return args.refuse("devices", proto::json_error_text(parsed.error()));
  auto devices = config::read_devices_json(*parsed);
  if (!devices) return args.refuse("devices", proto::json_error_text(devices.error()));
  boost::asio::post(t_.runtime.blocking_pool(), [this, reply = call.reply, list = std::move(*devices)]() mutable {
    // Copied before prepare_devices takes the list by move: the agent path hands over both the
    // prepared and the plain form.
    std::vector<config::Device> plain = list;
    auto prepared = config::prepare_devices(std::move(list));
    if (!prepared) return reply->err(failed_problem(prepared.error().to_string()));
    if (t_.modes.installed()) {
      // The agent writes the machine's file.
      if (!t_.modes.save_devices_through_agent(std::move(*prepared), std::move(plain)))
        return reply->err(failed_problem("the Tessary service isn't reachable from this session"));
      return reply->ok(json(nullptr));
    }
    if (auto w = config::write_devices(*prepared); !w) return reply->err(failed_problem(w.error().to_string()));
    reply->ok(json(nullptr));
  });
}

void Commands::quick_status(webview::Call& call) {
  // Only the snapshot is taken inside the read; the JSON is written from that copy afterwards.
  QuickStatus q = t_.status.read([](const state::StatusView& v) { return quick_status_snapshot(v); });
  std::string text;
  write_quick_status_json(text, q);
  call.reply->ok(std::move(text));
}

void Commands::clipboard_text(webview::Call& call) {
  // Answered from GTK's callback: no nested main loop.
  auto* held = new std::shared_ptr<webview::Reply>(call.reply);
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<std::shared_ptr<webview::Reply>> r(static_cast<std::shared_ptr<webview::Reply>*>(data));
        if (!text) return (*r)->err(problem_value(proto::Problem::of(proto::ProblemKind::NoClipboardText)));
        (*r)->ok(json(std::string(text)));
      },
      held);
}

void Commands::set_fullscreen(webview::Call& call) {
  auto on = CallArgs(call).boolean("on");
  if (!on) return;
  // Leaving resizable on while in full screen would let the window manager shrink it.
  webview::Shell& shell = t_.shell;
  Status s = *on ? shell.set_fullscreen(call.label, true) : shell.set_resizable(call.label, true);
  // Runs only if the first step succeeded; otherwise the first error is the one reported. On goes
  // full screen, then fixed size; off goes resizable, then out of full screen.
  if (s) s = *on ? shell.set_resizable(call.label, false) : shell.set_fullscreen(call.label, false);
  s ? call.reply->ok(json(nullptr)) : call.reply->err(failed_problem(s.error().to_string()));
}

void Commands::window_fullscreen(webview::Call& call) {
  auto f = t_.shell.is_fullscreen(call.label);
  f ? call.reply->ok(json(*f)) : call.reply->err(failed_problem(f.error().to_string()));
}

void Commands::switch_to_host(webview::Call& call) {
  // The tray's own action: the switch, then the console's destruction, on the main thread.
  bool posted = t_.shell.post([&tray = t_.tray] { tray::on_tray_action(tray, "to_host"); });
  // Success here means the action was queued, not that the switch has happened.
  posted ? call.reply->ok(json(nullptr)) : call.reply->err(failed_problem("the event loop has ended"));
}

void Commands::answer_request(webview::Call& call) {
  CallArgs args(call);
  const std::string* sid = args.text("sessionId");
  if (!sid) return;
  auto allow = args.boolean("allow");
  if (!allow) return;
  // Only the prompt of that very session answers it; elsewhere the call does nothing.
  auto id = read_session_id(*sid);
  // A call from session 7's prompt that names session 8 is dropped here, yet still gets the null
  // reply, as does an id that can't be read.
  if (id && call.label == approval_label(*id)) t_.modes.route_answer(*id, *allow);
  call.reply->ok(json(nullptr));
}

void Commands::quick_disconnect(webview::Call& call) {
  tray::on_tray_action(t_.tray, "kick_all");
  call.reply->ok(json(nullptr));
}

}  // namespace tessary::app::shell
