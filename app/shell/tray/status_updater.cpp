#include "app/shell/tray/status_updater.h"

#include "app/shell/tray/menu.h"

namespace tessary::app::shell::tray {

Lang status_pass(const state::StatusView& v, std::optional<Lang> last_lang, const StatusUpdaterHooks& hooks) {
  auto lang = lang_or_system();
  if (hooks.tray) hooks.tray->show(tray_look(v, lang));
  if (last_lang != lang) {
    if (hooks.retitle_main) hooks.retitle_main(console_window_title(lang));
    if (hooks.emit_lang_changed) hooks.emit_lang_changed(lang == Lang::En ? "\"en\"" : "\"pt\"");
  }
  return lang;
}

asio::awaitable<void> status_updater(state::HostShared status, state::HostShared::Receiver rx, StatusUpdaterHooks hooks) {
  std::optional<Lang> last_lang;
  for (;;) {
    // The receiver marks what it saw when it wakes; reading after that means a change during
    // the pass wakes it once more and the next pass sees the newest value.
    last_lang = status_pass(status.snapshot(), last_lang, hooks);
    co_await rx.changed();
  }
}

}  // namespace tessary::app::shell::tray
