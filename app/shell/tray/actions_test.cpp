/*
 * Runs the tray's actions against a scripted application and checks what they leave behind: the
 * ordered list of calls, the status notifications and the log text. Most tests are tables, where a
 * row sets up a host or a status, the action runs, and the recorded calls are compared in full. A
 * fresh ScriptedApp for each row keeps the calls of one row out of the next. Actions that start a
 * thread have to be waited for; the others are finished when they return, so their calls are read
 * at once.
 */
#include "app/shell/tray/actions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/testing/log_capture.h"
#include "link/host/runner.h"
#include "tests/tray/scripted_app.h"

namespace tessary::app::shell::tray {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedApp;

using HK = ScriptedApp::HostKind;

// The same id takes a different route for each kind of host: a command or gate operation in
// process, a message to the agent behind the service, nothing without a host. The agent rows hold
// the serialized message with its newline, so a changed type name fails here.
TEST(TrayActions, HostRequestsReachTheRunningHost) {
  struct Case {
    const char* id;
    HK host;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"kick_all", HK::InProcess, {"command KickAll"}},
      {"kick_all", HK::Service, {"agent {\"type\":\"kickAll\"}\n"}},
      {"kick_all", HK::None, {}},
      {"new_code", HK::InProcess, {"command NewCode"}},
      {"new_code", HK::Service, {"agent {\"type\":\"newCode\"}\n"}},
      {"new_pairing", HK::InProcess, {"gate new_pairing_code"}},
      {"new_pairing", HK::Service, {"agent {\"type\":\"newPairingCode\"}\n"}},
      {"new_pairing", HK::None, {}},
      {"forget_paired", HK::InProcess, {"gate forget_all_paired"}},
      {"forget_paired", HK::Service, {"agent {\"type\":\"forgetPaired\"}\n"}},
      {"console", HK::Service, {"switch_mode Controller", "show_console"}},
      {"to_controller", HK::InProcess, {"switch_mode Controller", "show_console"}},
      {"to_host", HK::InProcess, {"switch_mode Host", "destroy_console"}},
      {"start_service", HK::Service, {"start_service"}},
  };
  for (const auto& c : cases) {
    ScriptedApp app(c.host == HK::Service, c.host);
    on_tray_action(app, c.id);
    // The in-process gate operations and start_service run on detached threads, so the expected
    // number of calls is waited for rather than read straight away.
    EXPECT_EQ(app.wait_calls(c.calls.size()), c.calls) << c.id;
  }
}

// Ids must match exactly: the list has a prefix of a real id, a real id with something added, and
// other letter cases. An installed copy with a service host is used so that a wrongly matched id
// would have something to act on.
TEST(TrayActions, UnknownIdsAndOtherCaseDoNothing) {
  for (const char* id : {"", "Quit", "QUIT", "quit ", "kick", "kick_all\n", "lang_PT", "autostartx"}) {
    ScriptedApp app(true, HK::Service);
    // The version is compared too, because the language and autostart items notify even when they
    // call nothing on the application.
    auto before = app.status().version();
    on_tray_action(app, id);
    EXPECT_TRUE(app.calls().empty()) << id;
    EXPECT_EQ(app.status().version(), before) << id;
  }
}

// The order matters: the service is asked to stop before the host is dropped, and exit comes last.
// A refused stop gives a warning but doesn't keep the program from ending.
TEST(TrayActions, Quit) {
  struct Case {
    const char* name;
    bool installed;
    Status stop;
    std::vector<std::string> calls;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"installed, service stopped or absent", true, {}, {"stop_service", "drop_host_and_identity", "exit 0"}, nullptr},
      {"installed, stop refused", true, fail("ControlService(STOP): access denied (5)"),
       {"stop_service", "drop_host_and_identity", "exit 0"}, "can't stop the Tessary service: "},
      {"not installed leaves the service alone", false, {}, {"drop_host_and_identity", "exit 0"}, nullptr},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("warn");
    ScriptedApp app(c.installed, HK::InProcess);
    app.stop_result = c.stop;
    on_tray_action(app, "quit");
    EXPECT_EQ(app.calls(), c.calls) << c.name;
    if (c.warning) {
      EXPECT_TRUE(log.has(c.warning)) << log.text();
    } else {
      // Capture starts at "warn", so an empty text means that a normal quit warns about nothing.
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
}

// In ServiceLink the first value is the connection to the agent and the last the reported
// autostart. {true, true, false, true} is thus connected and on, and the click must send
// "on":false. The remaining rows each break one condition, and nothing may be sent.
TEST(TrayActions, AutostartSendsOnlyAReportedSettingFlipped) {
  struct Case {
    const char* name;
    HK host;
    std::optional<state::ServiceLink> service;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"agent connected, on", HK::Service, state::ServiceLink{true, true, false, true},
       {"agent {\"type\":\"setAutostart\",\"on\":false}\n"}},
      {"agent connected, off", HK::Service, state::ServiceLink{true, true, false, false},
       {"agent {\"type\":\"setAutostart\",\"on\":true}\n"}},
      {"agent away", HK::Service, state::ServiceLink{false, true, false, true}, {}},
      {"no service fields", HK::Service, std::nullopt, {}},
      {"in-process host", HK::InProcess, state::ServiceLink{true, true, false, true}, {}},
      {"no host", HK::None, state::ServiceLink{true, true, false, true}, {}},
  };
  for (const auto& c : cases) {
    ScriptedApp app(true, c.host);
    app.status().modify([&](state::StatusView& v) {
      v.service = c.service;
      return false;
    });
    // Subscribed after the status is set up, so the change seen below comes from the action. The
    // wait of 0 ms means it must already have been announced when the action returns.
    auto rx = app.status().subscribe();
    on_tray_action(app, "autostart");
    EXPECT_EQ(app.calls(), c.calls) << c.name;
    // Always a notification, so the menu is rebuilt from the reported setting.
    EXPECT_TRUE(rx.wait_changed(0ms)) << c.name;
  }
}

// The control code is a number padded to six digits, so 4567 is copied as 004567, while the
// pairing code is copied as it stands. Where the wanted code is missing the other one is set,
// which shows that neither item falls back to it.
TEST(TrayActions, CopyCodes) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> code;
    std::optional<std::string> pairing;
    Status clip;
    std::vector<std::string> calls;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"copy_code", 654321, std::nullopt, {}, {"clipboard 654321"}, "control code copied"},
      {"copy_code", 4567, std::nullopt, {}, {"clipboard 004567"}, "control code copied"},
      {"copy_code", std::nullopt, "123456", {}, {}, nullptr},
      {"copy_code", 654321, std::nullopt, fail("no X display"), {"clipboard 654321"}, "copying failed: no X display"},
      {"copy_pairing", 654321, "012345", {}, {"clipboard 012345"}, "pairing code copied"},
      {"copy_pairing", 654321, std::nullopt, {}, {}, nullptr},
      {"copy_pairing", 654321, "012345", fail("owner lost"), {"clipboard 012345"}, "copying failed: owner lost"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log("info");
    ScriptedApp app(true, HK::Service);
    app.clipboard_result = c.clip;
    app.status().modify([&](state::StatusView& v) {
      v.host.code = c.code;
      v.host.pairing = c.pairing;
      return false;
    });
    on_tray_action(app, c.id);
    EXPECT_EQ(app.calls(), c.calls) << c.id;
    if (c.log) {
      // Exactly one line is expected, since success and failure are logged by separate branches.
      // Without a code nothing at all may be logged.
      EXPECT_EQ(log.count(c.log), 1u) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST(TrayActions, LanguageSwitchLogsOnlyAChangeAndAlwaysRebuilds) {
  testing::LogCapture log("info");
  // The language belongs to the process and not to `app`, so the starting value is set here;
  // otherwise the first switch might not count as a change.
  choose_lang(Lang::Pt);
  ScriptedApp app(true, HK::Service);
  auto rx = app.status().subscribe();
  on_tray_action(app, "lang_en");
  EXPECT_EQ(current_lang(), Lang::En);
  EXPECT_TRUE(rx.wait_changed(0ms));
  // The exchange now returns En for En, so no second line is logged, yet the menu must still be
  // told to rebuild. The last switch, back to Pt, brings the count to 2.
  on_tray_action(app, "lang_en");
  EXPECT_TRUE(rx.wait_changed(0ms));
  EXPECT_EQ(log.count("switching UI language"), 1u) << log.text();
  EXPECT_TRUE(log.has("En")) << log.text();
  on_tray_action(app, "lang_pt");
  EXPECT_EQ(current_lang(), Lang::Pt);
  EXPECT_EQ(log.count("switching UI language"), 2u);
}

TEST(TrayActions, StartServiceRunsOffTheCallingThreadAndLogsAFailure) {
  testing::LogCapture log("warn");
  ScriptedApp app(true, HK::Service);
  app.start_result = fail("StartService: the unit is masked");
  on_tray_action(app, "start_service");
  EXPECT_EQ(app.wait_calls(1), std::vector<std::string>{"start_service"});
  // The warning follows the call on the same thread; give it a bounded moment.
  for (int i = 0; i < 6000 && !log.has("can't start the Tessary service"); ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 6000 waits of 10 ms, about a minute, and this check then reports
  // the failure. Once the warning is there, the thread has made its last use of `app`, which lives
  // on this stack.
  EXPECT_TRUE(log.has("can't start the Tessary service: ")) << log.text();
}

TEST(TrayActions, IconClickShowsTheConsoleOnlyOnLeftReleaseInControllerMode) {
  struct Case {
    TrayIconEvent e;
    state::Mode mode;
    bool shows;
  };
  using B = MouseButton;
  using P = ClickPhase;
  // The first row meets all three conditions; every other row changes just one of them, the mode,
  // the phase or the button. A double click is a phase of its own and doesn't count as a release.
  const Case cases[] = {
      {{B::Left, P::Release}, state::Mode::Controller, true},   {{B::Left, P::Release}, state::Mode::Host, false},
      {{B::Left, P::Press}, state::Mode::Controller, false},    {{B::Left, P::Double}, state::Mode::Controller, false},
      {{B::Middle, P::Release}, state::Mode::Controller, false}, {{B::Right, P::Release}, state::Mode::Controller, false},
  };
  for (const auto& c : cases) {
    ScriptedApp app(true, HK::Service);
    app.status().modify([&](state::StatusView& v) {
      v.mode = c.mode;
      return false;
    });
    on_tray_icon_event(app, c.e);
    EXPECT_EQ(app.calls(), c.shows ? std::vector<std::string>{"show_console"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tessary::app::shell::tray
