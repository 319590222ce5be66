/*
 * Maps a host status and a language to the tray's menu, image and tooltip. build_tray_menu chooses
 * between three layouts: the installed service, the in-process controller and the in-process host;
 * the service layout borrows the host section once its agent is connected. tray_view makes the
 * parallel choice for the image and the tooltip, so a change to one choice has to be carried over
 * to the other. The texts are computed afresh from the arguments on each call, and the two icons
 * are the only state kept between calls.
 */
#include "app/shell/tray/menu.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/context/assets.h"
#include "app/host/session.h"
#include "proto/cbor.h"

namespace tessary::app::shell::tray {
namespace {

using state::StatusView;
using State = proto::ServerState::State;

// Portuguese first, English second, as every text here exists in both.
std::string pick(Lang lang, std::string_view pt, std::string_view en) {
  return std::string(lang == Lang::En ? en : pt);
}

// A text line is disabled and carries no id, so it can't be clicked; the menu tests check both.
TrayItem text_line(std::string label) { return {ItemKind::Text, {}, std::move(label), false, false, {}}; }
TrayItem action(std::string_view id, std::string label) {
  return {ItemKind::Action, std::string(id), std::move(label), true, false, {}};
}
// The parameters take `checked` before `enabled`, while TrayItem is filled with `enabled` first;
// the two bools would swap silently if the order were mixed up.
TrayItem check(std::string_view id, std::string label, bool checked, bool enabled) {
  return {ItemKind::Check, std::string(id), std::move(label), enabled, checked, {}};
}
TrayItem separator() { return {ItemKind::Separator, {}, {}, true, false, {}}; }

// The gate's pairing code is six digits; it reads best as two groups.
std::string spaced_pairing(const std::string& code) {
  // "012345" becomes "012 345". A code of three characters or fewer is returned whole, which
  // avoids a trailing space.
  if (code.size() <= 3) return code;
  return code.substr(0, 3) + " " + code.substr(3);
}

// Without a pairing code the section is empty, even when `paired` is above zero. The forget item
// stands outside the locked branch, so it is offered whether or not pairing is locked.
void pairing_section(TrayMenu& m, const StatusView& v, Lang lang) {
  const auto& h = v.host;
  if (!h.pairing) return;
  // While locked, the code and its copy item are left out, and the warning itself is the item that
  // asks for a new code through the same "new_pairing" id.
  if (h.pairing_locked) {
    m.push_back(action("new_pairing",
                       pick(lang,
                            "⚠ Pareamento bloqueado por muitas tentativas erradas (clique para gerar um novo código de "
                            "pareamento)",
                            "⚠ Pairing paused after too many wrong codes (click for a new pairing code)")));
  } else {
    auto code = spaced_pairing(*h.pairing);
    m.push_back(text_line(lang == Lang::En
                              ? fmt::format("Pairing code: {} (needed the first time a controller connects)", code)
                              : fmt::format("Código de pareamento: {} (pedido na primeira conexão de um técnico)", code)));
    m.push_back(action("copy_pairing", pick(lang, "Copiar código de pareamento", "Copy pairing code")));
    m.push_back(action("new_pairing", pick(lang, "Trocar código de pareamento", "Change pairing code")));
  }
  if (h.paired > 0) {
    m.push_back(action(
        "forget_paired",
        lang == Lang::En
            ? fmt::format("Forget {} paired controller(s) (they'll need the pairing code again)", h.paired)
            : fmt::format("Esquecer {} técnico(s) pareado(s) (precisarão do código de pareamento de novo)", h.paired)));
  }
}

void host_section(TrayMenu& m, const StatusView& v, Lang lang) {
  const auto& h = v.host;
  m.push_back(text_line(server_line(h.server, lang)));
  // Code and pairing need both a live relay connection and a code. The controllers below are
  // outside this test, so they and "kick_all" stay in the menu while the server line says
  // connecting.
  if (h.server.state == State::Connected && h.code) {
    auto code = proto::format_code(*h.code);
    m.push_back(text_line(lang == Lang::En ? fmt::format("Control code: {}", code)
                                           : fmt::format("Código de acesso: {}", code)));
    m.push_back(action("copy_code", pick(lang, "Copiar código de acesso", "Copy control code")));
    m.push_back(action("new_code",
                       pick(lang, "Trocar código de acesso (o antigo deixa de valer e todos os pareamentos são revogados)",
                            "Change control code (old code stops working, all pairings are revoked)")));
    pairing_section(m, v, lang);
  }
  if (!h.controllers.empty()) {
    m.push_back(separator());
    m.push_back(text_line("⚠ " + controllers_text(h.controllers.size(), lang)));
    // Caps the list at five lines while the heading keeps the full count: with seven controllers
    // it says 7 and names the first five. "kick_all" is still one item for the lot.
    auto shown = std::min<std::size_t>(h.controllers.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& c = h.controllers[i];
      auto name = c.peer.name.empty() ? pick(lang, "Dispositivo desconhecido", "Unknown device") : c.peer.name;
      auto ip = c.peer.ip.to_string();
      if (c.safety.empty()) {
        m.push_back(text_line(fmt::format("    {} ({})", name, ip)));
      } else {
        auto safety = lang == Lang::En ? fmt::format("safety code {}", c.safety)
                                       : fmt::format("código de segurança {}", c.safety);
        m.push_back(text_line(fmt::format("    {} ({}) · {}", name, ip, safety)));
      }
    }
    m.push_back(action("kick_all", pick(lang, "Desconectar todos os técnicos", "Disconnect all controllers")));
  }
}

// Needs v.service to be set, which build_tray_menu has checked. The order of the tests matters: a
// connected agent wins over the rest, and `other_session` counts only while the service runs.
void service_section(TrayMenu& m, const StatusView& v, Lang lang) {
  const auto& s = *v.service;
  if (s.connected) {
    host_section(m, v, lang);
  } else if (s.running && s.other_session) {
    m.push_back(text_line(pick(lang, "O acesso remoto está ativo para o outro usuário da tela",
                               "The host runs for the other user at the screen")));
  } else if (s.running) {
    m.push_back(text_line(pick(lang, "Serviço de acesso remoto: iniciando…", "Host service: starting…")));
  } else {
    m.push_back(text_line(pick(lang, "Serviço de acesso remoto: parado", "Host service: not running")));
    m.push_back(action("start_service", pick(lang, "Iniciar o serviço de acesso remoto", "Start the host service")));
  }
  m.push_back(separator());
  m.push_back(action("console", pick(lang, "Abrir console", "Open console")));
  // The mark shows the autostart setting in every service state, but the item can be clicked only
  // while the agent is connected.
  m.push_back(check("autostart", pick(lang, "Iniciar com o Windows", "Start with Windows"), s.autostart, s.connected));
}

void language_submenu(TrayMenu& m, Lang lang) {
  // The label names both languages, the current one first, so a reader of either can find the
  // switch.
  TrayItem sub{ItemKind::Submenu, {}, pick(lang, "Idioma / Language", "Language / Idioma"), true, false, {}};
  sub.items.push_back(check("lang_pt", "Português (Brasil)", lang == Lang::Pt, true));
  sub.items.push_back(check("lang_en", "English", lang == Lang::En, true));
  m.push_back(std::move(sub));
}

bool connected(const proto::ServerState& s) { return s.state == State::Connected; }

}  // namespace

// Only 1 takes the singular; 0 gives "0 controllers".
std::string controllers_text(std::uint64_t n, Lang lang) {
  if (n == 1) return pick(lang, "Em atendimento por 1 técnico", "Being controlled by 1 controller");
  return lang == Lang::En ? fmt::format("Being controlled by {} controllers", n)
                          : fmt::format("Em atendimento por {} técnicos", n);
}

std::string console_window_title(Lang lang) { return pick(lang, "Console Corvantis", "Corvantis Console"); }

std::string server_line(const proto::ServerState& s, Lang lang) {
  switch (s.state) {
    case State::Connecting:
      return pick(lang, "Servidor: conectando…", "Server: connecting…");
    case State::Connected:
      return pick(lang, "Servidor: conectado ●", "Server: connected ●");
    case State::Disconnected:
      break;
  }
  using proto::ProblemKind;
  // A disconnect without a reason counts as Failed and ends at the plain "disconnected" line. It
  // also means that reaching the Incompatible branch proves s.reason is set, so the dereferences
  // there hold.
  auto kind = s.reason ? s.reason->kind() : ProblemKind::Failed;
  if (kind == ProblemKind::ServerUnreachable) return pick(lang, "Servidor: não foi possível conectar", "Server: can't connect");
  if (kind == ProblemKind::CertMismatch) return pick(lang, "Servidor: certificado não confere", "Server: certificate mismatch");
  if (kind == ProblemKind::Incompatible) {
    // The side with the lower version is told to update: server 10 against client 9 asks for a
    // newer application, 8 against 9 for a newer server. Equal versions fall to the server text as
    // well.
    if (s.reason->server() > s.reason->client())
      return pick(lang, "Servidor: incompatível, atualize o Corvantis", "Server: incompatible, please update Corvantis");
    return pick(lang, "Servidor: incompatível, atualize o servidor", "Server: incompatible, please update the server");
  }
  return pick(lang, "Servidor: desconectado", "Server: disconnected");
}

// The service is tested before the mode, so v.mode has no effect once v.service is set.
TrayMenu build_tray_menu(const StatusView& v, Lang lang) {
  TrayMenu m;
  m.push_back(text_line(fmt::format("Corvantis  v{}", host::kHostVersion)));
  m.push_back(separator());
  if (v.service) {
    service_section(m, v, lang);
  } else if (v.mode == state::Mode::Controller) {
    m.push_back(text_line(pick(lang, "Modo: Técnico", "Mode: Controller")));
    m.push_back(text_line(server_line(v.console_server, lang)));
    m.push_back(separator());
    m.push_back(action("console", pick(lang, "Abrir console", "Open console")));
    m.push_back(action("to_host", pick(lang, "Mudar para cliente", "Switch to host")));
  } else {
    m.push_back(text_line(pick(lang, "Modo: Cliente (acesso remoto)", "Mode: Host")));
    host_section(m, v, lang);
    m.push_back(separator());
    m.push_back(action("to_controller", pick(lang, "Mudar para técnico", "Switch to controller")));
  }
  language_submenu(m, lang);
  m.push_back(separator());
  m.push_back(action("quit", pick(lang, "Sair", "Quit")));
  return m;
}

// An installed service whose agent is connected is reported like an in-process host; without the
// agent there is no host status to show, hence the separate Service view.
TrayView tray_view(const StatusView& v) {
  if (!v.service) return v.mode == state::Mode::Controller ? TrayView::Controller : TrayView::Host;
  return v.service->connected ? TrayView::Host : TrayView::Service;
}

TrayImage tray_image(const StatusView& v) {
  switch (tray_view(v)) {
    case TrayView::Controller:
      return connected(v.console_server) ? TrayImage::Colour : TrayImage::Greyed;
    case TrayView::Host:
      return connected(v.host.server) ? TrayImage::Colour : TrayImage::Greyed;
    case TrayView::Service:
      break;
  }
  return TrayImage::Greyed;
}

std::string tray_tooltip(const StatusView& v, Lang lang) {
  auto view = tray_view(v);
  if (view == TrayView::Service) {
    // A service that runs without its agent gets the plain host tooltip, though its image is
    // greyed; only a stopped service is named as such.
    return v.service->running ? pick(lang, "Corvantis · Cliente", "Corvantis · Host")
                              : pick(lang, "Corvantis · Serviço de acesso remoto parado",
                                     "Corvantis · Host service not running");
  }
  const auto& counts = view == TrayView::Controller ? v.console_server : v.host.server;
  switch (counts.state) {
    case State::Connecting:
      return pick(lang, "Corvantis · Conectando ao servidor…", "Corvantis · Connecting to server…");
    case State::Disconnected:
      return pick(lang, "Corvantis · Sem conexão com o servidor", "Corvantis · Not connected to server");
    case State::Connected:
      break;
  }
  if (view == TrayView::Controller) return pick(lang, "Corvantis · Técnico", "Corvantis · Controller");
  // Past this point the second line needs a code. With two controllers and code 123456 the result
  // is "Being controlled by 2 controllers", then "Control code 123 456" on the next line.
  if (!v.host.code) return pick(lang, "Corvantis · Cliente", "Corvantis · Host");
  auto n = v.host.controllers.size();
  auto first = n > 0 ? controllers_text(n, lang) : pick(lang, "Cliente", "Host");
  auto code = proto::format_code(*v.host.code);
  auto second = lang == Lang::En ? fmt::format("Control code {}", code) : fmt::format("Código de acesso {}", code);
  return fmt::format("Corvantis · {}\n{}", first, second);
}

TrayLook tray_look(const StatusView& v, Lang lang) { return {build_tray_menu(v, lang), tray_image(v), tray_tooltip(v, lang)}; }

// A default StatusView yields the in-process host menu with the server still connecting.
TrayLook initial_tray_look(Lang lang) { return {build_tray_menu(StatusView{}, lang), TrayImage::Greyed, "Corvantis"}; }

TrayPixels grey_out(const TrayPixels& colour) {
  TrayPixels out = colour;
  // Writing the bound as i + 3 < size avoids the unsigned wrap that size - 3 would give on an
  // empty buffer; an incomplete last pixel keeps its bytes.
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    std::uint32_t r = out.rgba[i], g = out.rgba[i + 1], b = out.rgba[i + 2], a = out.rgba[i + 3];
    std::uint32_t l = (30 * r + 59 * g + 11 * b) / 100;
    // White has L 255, and 765 / 4 = 191, plus 40 is 231, so the sum fits in a byte. Red has L 76
    // and gives 57 + 40 = 97.
    auto grey = static_cast<std::uint8_t>((3 * l) / 4 + 40);
    out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = grey;
    // The largest product, 255 * 445655 = 113642025, fits in 32 bits. Alpha 128 becomes 108, and
    // alpha 1 truncates to 0.
    out.rgba[i + 3] = static_cast<std::uint8_t>((a * 445655u) / 524288u);
  }
  return out;
}

const TrayPixels& tray_icon() {
  // C++ initialises a local static once even when threads race here, so callers can keep the
  // returned reference.
  static const TrayPixels icon = [] {
    TrayPixels p;
    for (const auto& img : context::embedded_assets().icons) {
      // Without a 32-pixel icon the result stays 0 by 0 with no bytes, which pixbuf_of turns into
      // null.
      if (img.size != 32) continue;
      p.width = p.height = img.size;
      p.rgba.assign(img.rgba.begin(), img.rgba.end());
    }
    return p;
  }();
  return icon;
}

const TrayPixels& greyed_tray_icon() {
  static const TrayPixels icon = grey_out(tray_icon());
  return icon;
}

}  // namespace tessary::app::shell::tray
