#include "app/shell/tray/actions.h"

#include <thread>

#include "app/service/pipe_protocol.h"
#include "link/host/runner.h"
#include "base/log.h"
#include "proto/cbor.h"

namespace tessary::app::shell::tray {
namespace {

using link::host::HostCommand;
using service::ToAgent;

// A one-off job that nobody waits for. A refused thread leaves the job undone and says so.
void detached(const char* what, std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error& e) {
    TLOG_WARN(kTrayActionsLog, "can't start a thread for {}: {}", what, e.what());
  }
}

void host_command(TrayApp& app, HostCommand in_process, ToAgent to_agent) {
  app.with_host([&](const RunningHost* h) {
    if (!h) return;
    if (h->kind == RunningHost::Kind::InProcess) {
      if (h->command) h->command(in_process);
    } else if (h->to_agent) {
      h->to_agent(to_agent);
    }
  });
}

void gate_job(TrayApp& app, const char* what, std::function<void()> RunningHost::*op, ToAgent to_agent) {
  app.with_host([&](const RunningHost* h) {
    if (!h) return;
    if (h->kind == RunningHost::Kind::InProcess) {
      if (auto job = h->*op) detached(what, std::move(job));
    } else if (h->to_agent) {
      h->to_agent(to_agent);
    }
  });
}

void quit(TrayApp& app) {
  if (app.installed()) {
    if (auto st = app.stop_service(); !st)
      TLOG_WARN(kTrayActionsLog, "can't stop the Tessary service: {}", st.error().to_string());
  }
  app.drop_host_and_identity();
  app.exit(0);
}

void toggle_autostart(TrayApp& app) {
  // Only a reported setting can be flipped: while the agent is away its item is greyed, and a
  // click that still arrives sends nothing.
  auto current = app.status().read([](const state::StatusView& v) -> std::optional<bool> {
    if (!v.service || !v.service->connected) return std::nullopt;
    return v.service->autostart;
  });
  if (current) {
    app.with_host([&](const RunningHost* h) {
      if (h && h->kind == RunningHost::Kind::Service && h->to_agent) h->to_agent(ToAgent{ToAgent::SetAutostart{!*current}});
    });
  }
  // Rebuilds the menu, so the check mark shows the reported setting again.
  app.status().modify_and_notify([](state::StatusView&) {});
}

void copy_code(TrayApp& app) {
  // The read lock stays held while the clipboard is set, so the code copied is the one shown.
  app.status().read([&](const state::StatusView& v) {
    if (!v.host.code) return;
    auto st = app.copy_to_clipboard(fmt::format("{:06}", *v.host.code));
    if (st) {
      TLOG_INFO(kTrayActionsLog, "control code copied");
    } else {
      TLOG_WARN(kTrayActionsLog, "copying failed: {}", st.error().to_string());
    }
  });
}

void copy_pairing(TrayApp& app) {
  auto pairing = app.status().read([](const state::StatusView& v) { return v.host.pairing; });
  if (!pairing) return;
  auto st = app.copy_to_clipboard(*pairing);
  if (st) {
    TLOG_INFO(kTrayActionsLog, "pairing code copied");
  } else {
    TLOG_WARN(kTrayActionsLog, "copying failed: {}", st.error().to_string());
  }
}

}  // namespace

void on_tray_action(TrayApp& app, std::string_view id) {
  if (id == "quit") {
    quit(app);
  } else if (id == "console" || id == "to_controller") {
    app.switch_mode(state::Mode::Controller);
    app.show_console();
  } else if (id == "to_host") {
    app.switch_mode(state::Mode::Host);
    app.destroy_console();
  } else if (id == "lang_pt") {
    switch_language(app, Lang::Pt);
  } else if (id == "lang_en") {
    switch_language(app, Lang::En);
  } else if (id == "kick_all") {
    host_command(app, HostCommand::KickAll, ToAgent{ToAgent::KickAll{}});
  } else if (id == "new_code") {
    host_command(app, HostCommand::NewCode, ToAgent{ToAgent::NewCode{}});
  } else if (id == "new_pairing") {
    gate_job(app, "a new pairing code", &RunningHost::new_pairing_code, ToAgent{ToAgent::NewPairingCode{}});
  } else if (id == "forget_paired") {
    gate_job(app, "forgetting the paired controllers", &RunningHost::forget_all_paired, ToAgent{ToAgent::ForgetPaired{}});
  } else if (id == "autostart") {
    toggle_autostart(app);
  } else if (id == "copy_code") {
    copy_code(app);
  } else if (id == "copy_pairing") {
    copy_pairing(app);
  } else if (id == "start_service") {
    detached("starting the service", [&app] { ui_start_service(app); });
  }
}

void on_tray_icon_event(TrayApp& app, const TrayIconEvent& event) {
  if (event.button != MouseButton::Left || event.phase != ClickPhase::Release) return;
  auto mode = app.status().read([](const state::StatusView& v) { return v.mode; });
  if (mode == state::Mode::Controller) app.show_console();
}

TrayEvents tray_events(TrayApp& app) {
  return {[&app](std::string_view id) { on_tray_action(app, id); },
          [&app](const TrayIconEvent& e) { on_tray_icon_event(app, e); }};
}

void switch_language(TrayApp& app, Lang lang) {
  // One exchange: two switches at once each see the value the other replaced.
  auto previous = exchange_lang(lang);
  if (previous != lang)
    TLOG_INFO(kTrayActionsLog, "switching UI language", log::field("lang", lang == Lang::En ? "En" : "Pt"));
  // The status updater rebuilds the tray in the new language and retitles the console.
  app.status().modify_and_notify([](state::StatusView&) {});
}

void ui_start_service(TrayApp& app) {
  if (auto st = app.start_service(); !st)
    TLOG_WARN(kTrayActionsLog, "can't start the Tessary service: {}", st.error().to_string());
}

}  // namespace tessary::app::shell::tray
