#pragma once
// The task that keeps the tray and the console window's title in step with the host status
// and the user's language.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/config/lang.h"
#include "app/shell/tray/tray.h"
#include "app/state/host_shared.h"

namespace tessary::app::shell::tray {

struct StatusUpdaterHooks {
  std::shared_ptr<Tray> tray;  // none in quick support
  // Retitles the window "main" when it exists.
  std::function<void(std::string title)> retitle_main;
  // Emits "lang-changed" to the window "main"; the payload is a JSON string.
  std::function<void(std::string payload)> emit_lang_changed;
};

// One pass: shows the status on the tray and, when the language differs from `last_lang`,
// retitles the console and tells the page. Returns the language it applied.
Lang status_pass(const state::StatusView& v, std::optional<Lang> last_lang, const StatusUpdaterHooks& hooks);

// Runs a pass at once, then one after every notified change (several changes during a pass make
// one more pass), until cancelled. `rx` must be made when the task is started.
asio::awaitable<void> status_updater(state::HostShared status, state::HostShared::Receiver rx, StatusUpdaterHooks hooks);

}  // namespace tessary::app::shell::tray
