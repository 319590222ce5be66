/*
 * Checks the tray's menu, tooltip, image and greying against literal expected values. Menus are
 * flattened by render into one string per item, so a whole menu is compared as a list and a
 * failure prints readable lines. The helpers build a base status, and each case changes just the
 * fields it is about. Most tests loop over a table, with the case name or index in the failure
 * message where there is one.
 */
#include "app/shell/tray/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::app::shell::tray {
namespace {

using proto::Problem;
using proto::ProblemKind;
using proto::ServerState;
using state::StatusView;

// One line per item: "T text", "A id text", "C id text [x] (off)", "-", submenus indented.
void render_into(const TrayMenu& m, std::vector<std::string>& out, const std::string& indent) {
  // Besides flattening the menu, this checks rules that the strings don't show: a text line has to
  // be disabled and without an id, and an action has to be enabled. Each test that renders a menu
  // therefore checks them too.
  for (const auto& i : m) {
    switch (i.kind) {
      case ItemKind::Text:
        EXPECT_FALSE(i.enabled) << i.label;
        EXPECT_TRUE(i.id.empty()) << i.label;
        out.push_back(indent + "T " + i.label);
        break;
      case ItemKind::Action:
        EXPECT_TRUE(i.enabled) << i.label;
        out.push_back(indent + "A " + i.id + " " + i.label);
        break;
      case ItemKind::Check:
        // A check item may be on or off and enabled or not, so both flags go into the string: a
        // ticked but disabled autostart ends in " [x] (off)".
        out.push_back(indent + "C " + i.id + " " + i.label + (i.checked ? " [x]" : " [ ]") + (i.enabled ? "" : " (off)"));
        break;
      case ItemKind::Separator:
        out.push_back(indent + "-");
        break;
      case ItemKind::Submenu:
        out.push_back(indent + "S " + i.label);
        // Each submenu level adds two spaces, which is why the language entries start with "  C"
        // in the expected lists.
        render_into(i.items, out, indent + "  ");
        break;
    }
  }
}
std::vector<std::string> render(const TrayMenu& m) {
  std::vector<std::string> out;
  render_into(m, out, "");
  return out;
}

// The five lines that close each menu in English. The tick sits on the current language, so
// Portuguese menus need a tail of their own.
const std::vector<std::string> kTailEn = {"S Language / Idioma", "  C lang_pt Português (Brasil) [ ]",
                                          "  C lang_en English [x]", "-", "A quit Quit"};
// Takes `head` by value, so the caller's list stays as it was and can be used again.
std::vector<std::string> with_tail(std::vector<std::string> head, const std::vector<std::string>& tail = kTailEn) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The result of parse is dereferenced unchecked, so `ip` has to be a valid address. Leaving out
// `safety` gives a controller whose menu line ends after the address.
state::Controller controller(std::string name, const char* ip, std::string safety = {}) {
  return {7, {std::move(name), *proto::IpAddr::parse(ip)}, std::move(safety)};
}

// Connected and with a code, but with no pairing and no controllers: the smallest status that
// shows the code lines. The code reads "123 456" in menus and tooltips.
StatusView connected_host() {
  StatusView v;
  v.host.server = ServerState::connected();
  v.host.code = 123456;
  return v;
}

// `agent` fills the field the menu reads as `connected`. The host part keeps its defaults, so a
// case with a reachable agent shows a connecting server unless it sets v.host itself.
StatusView installed(bool agent, bool running, bool other, bool autostart) {
  StatusView v;
  v.service = state::ServiceLink{agent, running, other, autostart};
  return v;
}

TEST(TrayMenu, ModeVariantsInBothLanguages) {
  StatusView host;  // what set-up builds from: nothing known yet
  EXPECT_EQ(render(build_tray_menu(host, Lang::En)),
            with_tail({"T Corvantis  v0.2.3", "-", "T Mode: Host", "T Server: connecting…", "-",
                       "A to_controller Switch to controller"}));
  // Portuguese is compared in full here, tail included; later tests compare selected lines only.
  EXPECT_EQ(render(build_tray_menu(host, Lang::Pt)),
            with_tail({"T Corvantis  v0.2.3", "-", "T Modo: Cliente (acesso remoto)", "T Servidor: conectando…", "-",
                       "A to_controller Mudar para técnico"},
                      {"S Idioma / Language", "  C lang_pt Português (Brasil) [x]", "  C lang_en English [ ]", "-",
                       "A quit Sair"}));

  StatusView ctl;
  ctl.mode = state::Mode::Controller;
  ctl.console_server = ServerState::connected();
  ctl.host = connected_host().host;  // the host's state plays no part in Controller mode
  // The connected host in this status carries a code, so the exact comparison would fail if any
  // host line slipped into the controller menu.
  EXPECT_EQ(render(build_tray_menu(ctl, Lang::En)),
            with_tail({"T Corvantis  v0.2.3", "-", "T Mode: Controller", "T Server: connected ●", "-",
                       "A console Open console", "A to_host Switch to host"}));
}

TEST(TrayMenu, HostSectionWithCodePairingAndControllers) {
  auto v = connected_host();
  v.host.code = 4567;  // a low value still shows six digits
  // Pairing codes are text, so the leading zero survives; the expected line shows "012 345".
  v.host.pairing = "012345";
  v.host.paired = 3;
  // The first controller lacks both a name and a safety code, the second has both and an IPv6
  // address, so the two line formats and the fallback name are covered at once.
  v.host.controllers = {controller("", "10.0.0.9"), controller("Ana", "2001:db8::1", "123-456")};
  EXPECT_EQ(render(build_tray_menu(v, Lang::En)),
            with_tail({"T Corvantis  v0.2.3", "-", "T Mode: Host", "T Server: connected ●", "T Control code: 004 567",
                       "A copy_code Copy control code",
                       "A new_code Change control code (old code stops working, all pairings are revoked)",
                       "T Pairing code: 012 345 (needed the first time a controller connects)",
                       "A copy_pairing Copy pairing code", "A new_pairing Change pairing code",
                       "A forget_paired Forget 3 paired controller(s) (they'll need the pairing code again)", "-",
                       "T ⚠ Being controlled by 2 controllers", "T     Unknown device (10.0.0.9)",
                       "T     Ana (2001:db8::1) · safety code 123-456", "A kick_all Disconnect all controllers", "-",
                       "A to_controller Switch to controller"}));

  // The indexes count rendered lines from zero. Title, separator, mode and server take 0 to 3,
  // which puts the control code at 4, its two actions at 5 and 6, and the pairing code at 7. A new
  // item higher up shifts these numbers.
  auto pt = render(build_tray_menu(v, Lang::Pt));
  EXPECT_EQ(pt[4], "T Código de acesso: 004 567");
  EXPECT_EQ(pt[7], "T Código de pareamento: 012 345 (pedido na primeira conexão de um técnico)");
  EXPECT_EQ(pt[12], "T ⚠ Em atendimento por 2 técnicos");
  EXPECT_EQ(pt[13], "T     Dispositivo desconhecido (10.0.0.9)");
  EXPECT_EQ(pt[14], "T     Ana (2001:db8::1) · código de segurança 123-456");
}

TEST(TrayMenu, HostSectionEdges) {
  struct Case {
    const char* name;
    StatusView v;
    std::vector<std::string> expected;  // the items between the mode line and the final separator
  };
  auto locked = connected_host();
  locked.host.pairing = "999000";
  locked.host.pairing_locked = true;
  locked.host.paired = 1;
  // A copy made before the next line changes it, so `locked` keeps its one paired controller.
  auto locked_unpaired = locked;
  locked_unpaired.host.paired = 0;
  auto no_pairing = connected_host();
  no_pairing.host.paired = 4;  // without pairing in use there is nothing to forget from here
  // Code and pairing are both set here while the server is still connecting, which shows that the
  // connection state alone hides them; the controller is still listed.
  auto connecting_with_controllers = connected_host();
  connecting_with_controllers.host.server = ServerState::connecting();
  connecting_with_controllers.host.pairing = "111222";
  connecting_with_controllers.host.controllers = {controller("a", "1.2.3.4")};
  auto connected_no_code = connected_host();
  connected_no_code.host.code.reset();
  auto seven = connected_host();
  // All seven share an address, so the names are what shows which five were kept and in which
  // order.
  for (int i = 1; i <= 7; ++i) seven.host.controllers.push_back(controller("c" + std::to_string(i), "1.1.1.1"));

  const std::vector<std::string> code_lines = {"T Server: connected ●", "T Control code: 123 456",
                                               "A copy_code Copy control code",
                                               "A new_code Change control code (old code stops working, all pairings "
                                               "are revoked)"};
  // Joins the shared code lines with what a case adds; both lists are copies, so `code_lines`
  // stays intact for the next case.
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Case> cases = {
      {"locked pairing shows only the warning and the forget item", locked,
       plus(code_lines, {"A new_pairing ⚠ Pairing paused after too many wrong codes (click for a new pairing code)",
                         "A forget_paired Forget 1 paired controller(s) (they'll need the pairing code again)"})},
      {"locked without paired controllers", locked_unpaired,
       plus(code_lines, {"A new_pairing ⚠ Pairing paused after too many wrong codes (click for a new pairing code)"})},
      {"no pairing in use", no_pairing, code_lines},
      {"connecting: server line and controllers only", connecting_with_controllers,
       {"T Server: connecting…", "-", "T ⚠ Being controlled by 1 controller", "T     a (1.2.3.4)",
        "A kick_all Disconnect all controllers"}},
      {"connected without a code", connected_no_code, {"T Server: connected ●"}},
      {"seven controllers: five listed, seven counted", seven,
       plus(code_lines, {"-", "T ⚠ Being controlled by 7 controllers", "T     c1 (1.1.1.1)", "T     c2 (1.1.1.1)",
                         "T     c3 (1.1.1.1)", "T     c4 (1.1.1.1)", "T     c5 (1.1.1.1)",
                         "A kick_all Disconnect all controllers"})},
  };
  for (const auto& c : cases) {
    auto lines = render(build_tray_menu(c.v, Lang::En));
    // Cuts off three lines in front (title, separator, mode) and seven at the end (separator,
    // "to_controller" and the five-line tail). The server line is there in each of these menus, so
    // at least one line remains and the range stays valid.
    std::vector<std::string> mid(lines.begin() + 3, lines.end() - 7);
    EXPECT_EQ(mid, c.expected) << c.name;
  }
}

TEST(TrayMenu, ServiceVariant) {
  struct Case {
    const char* name;
    StatusView v;
    std::vector<std::string> head;
    const char* autostart;
  };
  // The only case with the agent connected, and so the only one where the autostart item is
  // expected without "(off)".
  auto reachable = installed(true, true, false, true);
  reachable.host = connected_host().host;
  std::vector<Case> cases = {
      {"stopped, agent away", installed(false, false, false, true),
       {"T Host service: not running", "A start_service Start the host service"},
       "C autostart Start with Windows [x] (off)"},
      {"starting", installed(false, true, false, false), {"T Host service: starting…"},
       "C autostart Start with Windows [ ] (off)"},
      {"another user's session", installed(false, true, true, false), {"T The host runs for the other user at the screen"},
       "C autostart Start with Windows [ ] (off)"},
      {"agent reachable: the host section instead", reachable,
       {"T Server: connected ●", "T Control code: 123 456", "A copy_code Copy control code",
        "A new_code Change control code (old code stops working, all pairings are revoked)"},
       "C autostart Start with Windows [x]"},
  };
  for (const auto& c : cases) {
    // Even in Controller mode the service variant stands: the mode lines are the in-process menu's.
    auto v = c.v;
    // Set on a copy of each case. If the mode were looked at before the service, these menus would
    // show the controller lines and fail.
    v.mode = state::Mode::Controller;
    auto expected = c.head;
    // The table lists only the lines that differ; title and separator go in front, and the
    // separator, console and autostart lines follow. with_tail adds the language submenu and quit.
    expected.insert(expected.begin(), {"T Corvantis  v0.2.3", "-"});
    expected.insert(expected.end(), {"-", "A console Open console", c.autostart});
    EXPECT_EQ(render(build_tray_menu(v, Lang::En)), with_tail(expected)) << c.name;
  }
  // A stopped service takes two lines, 2 and 3, so the autostart item lands at 6, after the
  // separator and the console item.
  auto pt = render(build_tray_menu(installed(false, false, false, false), Lang::Pt));
  EXPECT_EQ(pt[2], "T Serviço de acesso remoto: parado");
  EXPECT_EQ(pt[3], "A start_service Iniciar o serviço de acesso remoto");
  EXPECT_EQ(pt[6], "C autostart Iniciar com o Windows [ ] (off)");
}

TEST(TrayMenu, ServerLines) {
  struct Case {
    ServerState s;
    const char* pt;
    const char* en;
  };
  // The incompatible cases put the server's version first and step across the boundary: 10 against
  // 9 blames the application, while 9 and 8 against 9 blame the server. The last two rows use
  // problem kinds without a text of their own and expect the general line.
  const Case cases[] = {
      {ServerState::connecting(), "Servidor: conectando…", "Server: connecting…"},
      {ServerState::connected(), "Servidor: conectado ●", "Server: connected ●"},
      {ServerState::disconnected(Problem::server_unreachable("x")), "Servidor: não foi possível conectar",
       "Server: can't connect"},
      {ServerState::disconnected(Problem::of(ProblemKind::CertMismatch)), "Servidor: certificado não confere",
       "Server: certificate mismatch"},
      {ServerState::disconnected(Problem::incompatible(10, 9)), "Servidor: incompatível, atualize o Corvantis",
       "Server: incompatible, please update Corvantis"},
      {ServerState::disconnected(Problem::incompatible(9, 9)), "Servidor: incompatível, atualize o servidor",
       "Server: incompatible, please update the server"},
      {ServerState::disconnected(Problem::incompatible(8, 9)), "Servidor: incompatível, atualize o servidor",
       "Server: incompatible, please update the server"},
      {ServerState::disconnected(Problem::server_lost("gone")), "Servidor: desconectado", "Server: disconnected"},
      {ServerState::disconnected(Problem::of(ProblemKind::RateLimited)), "Servidor: desconectado",
       "Server: disconnected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_line(c.s, Lang::Pt), c.pt);
    EXPECT_EQ(server_line(c.s, Lang::En), c.en);
  }
}

TEST(TrayLook, TooltipAndImageByView) {
  struct Case {
    const char* name;
    StatusView v;
    const char* pt;
    const char* en;
    TrayImage image;
  };
  // Takes the view by value, lets `f` edit that copy and returns it, so a table row can state its
  // change inline without touching the base status.
  auto with = [](StatusView v, auto&& f) {
    f(v);
    return v;
  };
  auto ctl = [&](ServerState s) {
    return with(StatusView{}, [&](StatusView& v) {
      v.mode = state::Mode::Controller;
      v.console_server = s;
      v.host.server = ServerState::connected();  // the host's relay doesn't count in Controller mode
    });
  };
  // With n = 0 the assign leaves the list empty, which gives the row where "Host" stands in place
  // of the controller count.
  auto host_n = [&](std::size_t n) {
    return with(connected_host(), [&](StatusView& v) { v.host.controllers.assign(n, controller("x", "1.1.1.1")); });
  };
  // A certificate mismatch has its own text in the menu's server line, but the tooltip gives the
  // same words for each disconnect reason.
  const auto down = ServerState::disconnected(Problem::of(ProblemKind::CertMismatch));
  std::vector<Case> cases = {
      {"controller connected", ctl(ServerState::connected()), "Corvantis · Técnico", "Corvantis · Controller",
       TrayImage::Colour},
      {"controller connecting", ctl(ServerState::connecting()), "Corvantis · Conectando ao servidor…",
       "Corvantis · Connecting to server…", TrayImage::Greyed},
      {"controller disconnected", ctl(down), "Corvantis · Sem conexão com o servidor",
       "Corvantis · Not connected to server", TrayImage::Greyed},
      {"host, code, nobody", host_n(0), "Corvantis · Cliente\nCódigo de acesso 123 456",
       "Corvantis · Host\nControl code 123 456", TrayImage::Colour},
      {"host, code, one", host_n(1), "Corvantis · Em atendimento por 1 técnico\nCódigo de acesso 123 456",
       "Corvantis · Being controlled by 1 controller\nControl code 123 456", TrayImage::Colour},
      {"host, code, two", host_n(2), "Corvantis · Em atendimento por 2 técnicos\nCódigo de acesso 123 456",
       "Corvantis · Being controlled by 2 controllers\nControl code 123 456", TrayImage::Colour},
      {"host without a code", with(connected_host(), [](StatusView& v) { v.host.code.reset(); }),
       "Corvantis · Cliente", "Corvantis · Host", TrayImage::Colour},
      {"host disconnected, any reason", with(connected_host(), [&](StatusView& v) { v.host.server = down; }),
       "Corvantis · Sem conexão com o servidor", "Corvantis · Not connected to server", TrayImage::Greyed},
      {"service starting, agent away", installed(false, true, false, false), "Corvantis · Cliente", "Corvantis · Host",
       TrayImage::Greyed},
      {"service stopped", installed(false, false, false, false), "Corvantis · Serviço de acesso remoto parado",
       "Corvantis · Host service not running", TrayImage::Greyed},
      {"agent reachable, relay connected", with(installed(true, true, false, false), [](StatusView& v) {
         // installed() alone leaves the host at its default, so the connected host is copied in;
         // the next row leaves that out and expects the connecting text.
         v.host = connected_host().host;
         v.mode = state::Mode::Controller;  // the agent's host counts whatever the mode
       }),
       "Corvantis · Cliente\nCódigo de acesso 123 456", "Corvantis · Host\nControl code 123 456", TrayImage::Colour},
      {"agent reachable, relay connecting", installed(true, true, false, false), "Corvantis · Conectando ao servidor…",
       "Corvantis · Connecting to server…", TrayImage::Greyed},
  };
  // Image and tooltip are checked from the same status because they can differ in what they tell:
  // a starting service has the host tooltip with a greyed image.
  for (const auto& c : cases) {
    EXPECT_EQ(tray_tooltip(c.v, Lang::Pt), c.pt) << c.name;
    EXPECT_EQ(tray_tooltip(c.v, Lang::En), c.en) << c.name;
    EXPECT_EQ(tray_image(c.v), c.image) << c.name;
  }
}

TEST(TrayLook, SmallTexts) {
  EXPECT_EQ(controllers_text(0, Lang::En), "Being controlled by 0 controllers");
  EXPECT_EQ(controllers_text(1, Lang::Pt), "Em atendimento por 1 técnico");
  EXPECT_EQ(controllers_text(12, Lang::Pt), "Em atendimento por 12 técnicos");
  EXPECT_EQ(console_window_title(Lang::Pt), "Console Corvantis");
  EXPECT_EQ(console_window_title(Lang::En), "Corvantis Console");
  auto first = initial_tray_look(Lang::En);
  EXPECT_EQ(first.tooltip, "Corvantis");
  EXPECT_EQ(first.image, TrayImage::Greyed);
  // Title, submenu and all have to equal the menu of an empty status, so the first look changes to
  // a real one without a separate start-up layout.
  EXPECT_EQ(first.menu, build_tray_menu(StatusView{}, Lang::En));
}

// The inputs are picked so that truncation shows. Blue gives 2805 / 100 = 28, then 84 / 4 + 40 =
// 61. The last row gives 1810 / 100 = 18, then 54 / 4 = 13, plus 40 is 53, and its alpha 254 comes
// to 215.9, stored as 215.
TEST(TrayIcon, GreyedFormula) {
  struct Case {
    std::array<std::uint8_t, 4> in, out;
  };
  // L = (30R + 59G + 11B) / 100; grey = 3L/4 + 40; alpha * 445655 / 2^19.
  const Case cases[] = {
      {{255, 255, 255, 255}, {231, 231, 231, 216}},
      {{0, 0, 0, 0}, {40, 40, 40, 0}},
      {{255, 0, 0, 128}, {97, 97, 97, 108}},   // L 76
      {{0, 255, 0, 1}, {152, 152, 152, 0}},    // L 150
      {{0, 0, 255, 200}, {61, 61, 61, 170}},   // L 28
      {{10, 20, 30, 254}, {53, 53, 53, 215}},  // L 18
  };
  // The samples become one row of six pixels, so a single call also shows that the loop steps four
  // bytes at a time and treats each pixel on its own.
  TrayPixels in{static_cast<std::uint32_t>(std::size(cases)), 1, {}};
  for (const auto& c : cases) in.rgba.insert(in.rgba.end(), c.in.begin(), c.in.end());
  auto out = grey_out(in);
  // Has to stop the test on failure, because the loop below indexes `out` by the number of cases.
  ASSERT_EQ(out.rgba.size(), in.rgba.size());
  EXPECT_EQ(out.width, in.width);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::array<std::uint8_t, 4> got{out.rgba[4 * i], out.rgba[4 * i + 1], out.rgba[4 * i + 2], out.rgba[4 * i + 3]};
    EXPECT_EQ(got, cases[i].out) << i;
  }
}

TEST(TrayIcon, EmblemIs32PxAndGreyedOnce) {
  const auto& colour = tray_icon();
  // tray_icon returns an empty image when no 32-pixel icon is embedded, so the size checks would
  // fail for a reason that has nothing to do with this code.
  if (colour.rgba.empty()) GTEST_SKIP() << "this build carries no rasterised icons";
  EXPECT_EQ(colour.width, 32u);
  EXPECT_EQ(colour.height, 32u);
  EXPECT_EQ(colour.rgba.size(), 32u * 32u * 4u);
  // Equal addresses show that the second call returns the stored image instead of greying the
  // emblem again.
  EXPECT_EQ(&greyed_tray_icon(), &greyed_tray_icon());
  // The defaulted comparison covers width and height as well as the bytes.
  EXPECT_EQ(greyed_tray_icon(), grey_out(colour));
}

}  // namespace
}  // namespace tessary::app::shell::tray
