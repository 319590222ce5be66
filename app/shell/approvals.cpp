/*
 * Keeps the prompt windows in step with the host status. A task compares the ids of the waiting
 * requests with those of its previous round, and posts the opening and destroying of windows to
 * the main thread. The label built from the session id ties the two sides: opening skips a label
 * that already exists, and destroying needs nothing but the id. The request itself reaches the
 * page as JSON inside the window's script.
 */
#include "app/shell/approvals.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/args.h"
#include "app/shell/webview/script.h"
#include "app/shell/windows.h"
#include "base/log.h"

namespace tessary::app::shell {
namespace {

constexpr std::string_view kApprovalPrefix = "approval-";

}  // namespace

std::string approval_label(std::uint64_t session_id) { return std::string(kApprovalPrefix) + std::to_string(session_id); }

std::optional<std::uint64_t> approval_session(std::string_view label) {
  if (!label.starts_with(kApprovalPrefix)) return std::nullopt;
  return read_session_id(label.substr(kApprovalPrefix.size()));
}

std::string approval_window_title(Lang lang) {
  return lang == Lang::En ? "Corvantis \u00b7 Access request" : "Corvantis \u00b7 Pedido de acesso";
}

std::string approval_request_json(const state::Controller& c) {
  // Written field by field: the members in the page's order, not sorted by name.
  nlohmann::ordered_json r;
  // Sent as text: a JavaScript number holds every integer exactly only up to 2^53, and a 64-bit id
  // can be larger.
  r["sessionId"] = std::to_string(c.session_id);
  r["name"] = c.peer.name;
  r["ip"] = c.peer.ip.to_string();
  r["safety"] = c.safety.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.safety);
  r["timeout"] = 60;
  // Bytes that aren't valid UTF-8, in a peer's name for example, become replacement characters;
  // the default handler would throw.
  return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void approval_window_failed(const Error& why, bool opened) {
  if (opened) {
    TLOG_WARN("tessary_lib::approval", "an approval window failed: {}", why);
  } else {
    TLOG_WARN("tessary_lib::approval", "can't open the approval window: {}", why);
  }
}

void open_approval_window(Windows& windows, const state::Controller& request) {
  std::string label = approval_label(request.session_id);
  webview::Shell& shell = windows.shell();
  if (shell.exists(label)) return;
  Lang lang = lang_or_system();
  std::string init = lang_script(lang) + " window.__CORVANTIS_REQUEST__ = " +
                     webview::script_json_text(approval_request_json(request)) + ";";
  auto s = windows.spec(label, "index.html#approval", approval_window_title(lang), std::move(init));
  s.width = 460;
  s.height = 430;
  s.resizable = false;
  s.minimizable = false;
  s.maximizable = false;
  s.always_on_top = true;
  if (auto r = shell.open(s); !r) return approval_window_failed(r.error());
  (void)shell.focus(label);
}

asio::awaitable<void> approval_task(Windows* windows, state::HostShared status, state::HostShared::Receiver rx) {
  webview::Shell& shell = windows->shell();
  std::set<std::uint64_t> shown;
  for (;;) {
    std::vector<state::Controller> requests = status.read([](const state::StatusView& v) { return v.host.requests; });
    std::set<std::uint64_t> current;
    for (const auto& r : requests) current.insert(r.session_id);
    // Each closure carries its own copy of the request, because this list is gone by the next
    // round.
    for (const auto& r : requests)
      if (!shown.contains(r.session_id)) shell.post([windows, r] { open_approval_window(*windows, r); });
    // With 1 and 2 shown and 2 and 3 now waiting, 3 is opened above, 1 is destroyed here and 2 is
    // left alone.
    for (std::uint64_t id : shown)
      if (!current.contains(id)) shell.post([&shell, id] { shell.destroy(approval_label(id)); });
    shown = std::move(current);
    co_await rx.changed();
  }
}

}  // namespace tessary::app::shell
