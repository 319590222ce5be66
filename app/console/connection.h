#pragma once
// One accepted console connection: handshake, then its own controller engine and the session
// loop, for as long as the application stays in Controller mode.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/console/handshake.h"
#include "app/state/host_shared.h"
#include "link/console/console.h"
#include "link/console/pump.h"
#include "link/controller/engine.h"
#include "link/controller/server_link.h"

namespace tessary::app::console {

// The appInfo object of a connection, from the configuration, this computer's name and the
// interface language.
std::string console_app_info();

// What a console connection reads of the application.
struct ConsoleApp {
  // The console's identity, present only in Controller mode.
  std::function<std::optional<link::ControllerIdentity>()> identity;
  state::HostShared status;
  link::RelaySettings relay;
  // Where the direct paths' address discovery aims its route probes; none: config.toml's.
  std::optional<link::ProbeTargets> probes;
  // The appInfo object, members in ascending order of their names.
  std::function<std::string()> app_info = console_app_info;
  std::optional<std::filesystem::path> base_folder;
  link::ClipboardFactory clipboard;
  // Tests shorten these; the application keeps the defaults.
  std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit;
  link::ConsoleTimers timers;
  link::ServerLinkOptions server_link;
};

// The console's clipboard as the engine keeps it in step: the X clipboard of this process's
// display. With it the engine also saves fetched files and recordings in `base_folder`.
link::ClipboardFactory system_console_clipboard();

asio::awaitable<void> console_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConsoleToken> token,
                                         std::shared_ptr<const ConsoleApp> app);

}  // namespace tessary::app::console
