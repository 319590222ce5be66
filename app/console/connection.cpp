#include "app/console/connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/config/host_identity.h"
#include "app/config/lang.h"
#include "app/config/relay_settings.h"
#include "app/clipboard/clipboard.h"
#include "app/config/settings.h"
#include "base/log.h"
#include "base/rt/tasks.h"
#include "link/console/dispatch.h"
#include "link/console/queue.h"

namespace tessary::app::console {
namespace {

constexpr std::string_view kConnectionLog = "tessary_lib::console";

// The engine and the session loop; returns when the loop does.
asio::awaitable<void> run_engine(std::shared_ptr<link::ConsoleSocket> socket, std::shared_ptr<const ConsoleApp> app,
                                 link::ControllerIdentity identity) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = link::make_console_queue();
  tx->send_msg(link::ConsoleMsg::Server{proto::ServerState::connecting()});
  state::HostShared status = app->status;
  link::ConsoleHooks hooks = link::make_console_hooks(tx, [status](const proto::ServerState& s) mutable {
    state::publish_console_server(status, s);
  });
  auto core = std::make_shared<link::ControllerCore>(ex, app->relay, std::move(identity), hooks);
  core->direct_probes = app->probes ? *app->probes : config::direct_probe_targets(config::config());
  auto handle = std::make_shared<link::ControllerHandle>(core);
  link::start_server_link(*handle, hooks.on_server_state_hook, app->server_link);
  link::ConsoleContext ctx{link::AppInfoValue{app->app_info ? app->app_info() : "{}"}, handle, tx,
                           std::make_shared<rt::TaskSet>(ex), app->base_folder, app->clipboard};
  {
    // The first account message and the hook under one hold of the lock: no change is lost
    // between them or reported before it.
    std::lock_guard lk(core->account_mu);
    tx->send_msg(link::ConsoleMsg::Account{core->account.state()});
    core->account.account_hook = hooks.on_account_hook;
  }
  link::EngineInbound inbound(ctx);
  Status r = co_await link::console_session(*socket, inbound, rx, app->timers);
  ctx.connect_tasks->abort_all();
  // Ended by the switch to Host mode, which says nothing; the console just sees the close.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  if (r) TLOG_INFO(kConnectionLog, "console disconnected");
  else TLOG_INFO(kConnectionLog, "console disconnected: {}", r.error().to_string());
}

// Finishes once the application is in Host mode, closing the socket: every read and write of
// the session loop then ends at once, even one that the cancellation alone would miss.
asio::awaitable<void> until_host_mode(state::HostShared status, std::shared_ptr<link::ConsoleSocket> socket) {
  auto sub = status.subscribe();
  while (status.read([](const state::StatusView& v) { return v.mode; }) != state::Mode::Host) co_await sub.changed();
  socket->close();
}

// Adapts the application's clipboard to the engine's interface.
class SystemConsoleClipboard final : public link::ClipboardProvider {
 public:
  std::optional<std::string> clipboard_watch() override { return p_->clipboard_watch(); }
  void clipboard_write(std::string text) override { p_->clipboard_write(std::move(text)); }

 private:
  std::unique_ptr<app::clipboard::ClipboardProvider> p_ = app::clipboard::new_clipboard_provider();
};

}  // namespace

link::ClipboardFactory system_console_clipboard() {
  // The clipboard's X connection is made once per process, and the first provider waits until
  // its thread has tried to connect: made now, beside the console's start, the first session's
  // set-up doesn't wait for it (the factory is called before the relay is asked for the host).
  auto made = std::async(std::launch::async, [] { (void)app::clipboard::backend(); }).share();
  // The factory holds the job's future: the last one released would wait for the job.
  return [made] { return std::make_unique<SystemConsoleClipboard>(); };
}

std::string console_app_info() {
  // A map-backed JSON object: its members come out in ascending order of their names.
  nlohmann::json info = nlohmann::json::object();
  auto path = config::config_path();
  info["configPath"] = path ? nlohmann::json(path->string()) : nlohmann::json(nullptr);
  info["hostname"] = config::host_identity().name;
  // The language settles here if nothing chose it yet, as every other reader settles it.
  info["lang"] = app::lang_or_system() == app::Lang::En ? "en" : "pt";
  // By the trust the relay link really uses: a fingerprint of only separators is first-use trust.
  info["pinned"] = config::relay_settings().trust.kind != link::CertTrust::Kind::FirstUse;
  info["server"] = config::config().server;
  info["version"] = "0.2.3";
  return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> console_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConsoleToken> token,
                                         std::shared_ptr<const ConsoleApp> app) {
  boost::system::error_code ignored;
  // Every frame leaves as soon as it is written.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  ConsoleWsPtr ws = co_await console_handshake(std::move(socket), *token, app->handshake_limit);
  if (!ws) co_return;
  // In Host mode the console sees the connection close right after the upgrade, without a word.
  auto identity = app->identity ? app->identity() : std::nullopt;
  if (!identity) co_return;
  TLOG_INFO(kConnectionLog, "console connected");
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<link::ConsoleSocket> console = console_socket(std::move(ws));
  co_await (run_engine(console, app, std::move(*identity)) || until_host_mode(app->status, console));
}

}  // namespace tessary::app::console
