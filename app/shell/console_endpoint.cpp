/*
 * Builds the console's listener on the first request for its address, then asks that same listener
 * on later calls. What the connections need is gathered once into a shared ConsoleApp; the
 * listener's callback holds it, so each new socket gets the same one.
 */
#include "app/shell/console_endpoint.h"

#include "app/config/host_identity.h"
#include "app/config/relay_settings.h"
#include "app/console/connection.h"
#include "app/console/listener.h"

namespace tessary::app::shell {

ConsoleEndpoint::ConsoleEndpoint(asio::any_io_executor ex, state::HostShared status,
                                 std::function<std::optional<link::Secret32>()> console_key)
    : ex_(std::move(ex)), status_(std::move(status)), console_key_(std::move(console_key)) {}

ConsoleEndpoint::~ConsoleEndpoint() = default;

std::expected<std::string, proto::Problem> ConsoleEndpoint::url() {
  // Held over both the check and the building, so two first calls at once make one listener.
  std::lock_guard l(mu_);
  if (!listener_) {
    auto app = std::make_shared<console::ConsoleApp>();
    app->status = status_;
    // Captures a copy of the key function, not the endpoint, and asks it at each call, so the
    // identity follows the key as it comes and goes.
    app->identity = [key = console_key_]() -> std::optional<link::ControllerIdentity> {
      auto k = key();
      if (!k) return std::nullopt;
      const auto& r = config::relay_settings();
      link::ControllerIdentity id;
      id.key = *k;
      id.name = r.name;
      id.os = r.os;
      return id;
    };
    const auto& r = config::relay_settings();
    app->relay = {r.server, r.name, r.os, r.trust};
    app->base_folder = config::list_places().product_folder;
    // The engine saves fetched files and recordings, and keeps the clipboard in step, only with
    // a clipboard of the console's own.
    app->clipboard = console::system_console_clipboard();
    listener_ = std::make_unique<console::ConsoleListener>(
        ex_, [app](asio::ip::tcp::socket s, std::shared_ptr<const console::ConsoleToken> t) {
          return console::console_connection(std::move(s), std::move(t), app);
        });
  }
  return listener_->console_url();
}

void ConsoleEndpoint::stop() {
  std::lock_guard l(mu_);
  listener_.reset();
}

}  // namespace tessary::app::shell
