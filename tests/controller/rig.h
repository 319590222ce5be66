#pragma once
// The controller engine and a real host meeting through tessary-relay on loopback, for the
// end-to-end tests and the transfer benchmark: start_host's runner, access gate and session link
// with a clip-replaying desktop and the file service, and one console connection's engine as the
// console bridge makes it (the desktop application's console: a base folder and a clipboard
// factory), driven only through the console's calls and binary inputs.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/config/settings.h"
#include "app/host/host.h"
#include "base/rt/runtime.h"
#include "base/rt/test_util.h"
#include "link/console/calls.h"
#include "link/console/recording_tx.h"
#include "link/controller/server_link.h"
#include "link/secure/crypto.h"
#include "proto/media/media.h"
#include "tests/controller/clip_desktop.h"
#include "tests/fixtures/probes.h"
#include "tests/relay/relay_process.h"

namespace tessary::testing {

using ReplyResult = std::variant<link::ReplyValue, proto::Problem>;

class NoClipboard final : public link::ClipboardProvider {
 public:
  std::optional<std::string> clipboard_watch() override { return std::nullopt; }
  void clipboard_write(std::string) override {}
};

struct Console {
  std::shared_ptr<link::testing::RecordingConsole> tx = std::make_shared<link::testing::RecordingConsole>();
  link::ConsoleContext ctx;
  std::uint32_t next_id = 1;

  Console(rt::Runtime& runtime, link::RelaySettings relay, std::filesystem::path base) {
    link::ControllerIdentity id;
    link::crypto::random_bytes(id.key.span());
    id.name = "tech";
    id.os = "Debian 12";
    auto core = std::make_shared<link::ControllerCore>(runtime.executor(), std::move(relay), id,
                                                       link::make_console_hooks(tx));
    core->direct_probes = tessary::testing::loopback_probe_targets();
    ctx.controller = std::make_shared<link::ControllerHandle>(core);
    ctx.console = tx;
    ctx.connect_tasks = std::make_shared<rt::TaskSet>(runtime.executor());
    ctx.base_folder = std::move(base);
    ctx.clipboard_factory = [] { return std::make_unique<NoClipboard>(); };
    link::start_server_link(*ctx.controller, link::make_console_hooks(tx).on_server_state_hook);
  }
  ~Console() {
    ctx.connect_tasks->abort_all();
    ctx.controller.reset();
  }
  link::ControllerCore& core() { return *ctx.controller->core; }

  std::uint32_t call(std::variant<link::Call, link::Command> body) {
    std::uint32_t id = next_id++;
    link::run_console_request(ctx, link::Request{id, std::move(body)});
    return id;
  }
  std::optional<ReplyResult> reply(std::uint32_t id) {
    for (const auto& m : tx->msgs())
      if (auto* r = std::get_if<link::ConsoleMsg::Reply>(&m.v); r && r->id == id) return r->result;
    return std::nullopt;
  }
  ReplyResult wait_reply(std::uint32_t id) {
    if (!rt::testing::eventually([&] { return reply(id).has_value(); })) return proto::Problem::failed("no reply");
    return *reply(id);
  }
  template <class E>
  std::vector<E> events(std::uint32_t ch) {
    std::vector<E> out;
    for (auto& e : tx->events(ch))
      if (auto* x = e.get<E>()) out.push_back(*x);
    return out;
  }
  bool connected() {
    for (const auto& m : tx->msgs())
      if (auto* s = std::get_if<link::ConsoleMsg::Server>(&m.v); s && s->state == proto::ServerState::connected())
        return true;
    return false;
  }
  bool sessions_empty() {
    std::lock_guard lk(core().table_mu);
    return core().sessions.empty();
  }
  // What the web interface does with each video record: acknowledge the newest.
  void ack_newest(std::uint32_t sid) {
    auto media = tx->media();
    if (media.empty()) return;
    auto h = proto::read_media_header(media.back().record);
    if (h) (void)link::on_video_ack(core(), sid, h->seq);
  }
};

// Everything but the configuration directory, which the caller owns (config.toml is found
// through TESSARY_CONFIG) along with the secret store and language.
struct EngineHostRig {
  // `relay_args`: further options of tessary-relay (accounts, a required login).
  explicit EngineHostRig(std::vector<std::string> relay_args = {}) : relay(std::move(relay_args)) {}

  rt::Runtime rt{{.workers = 4}};
  RelayProcess relay;
  app::config::Config settings;
  app::state::HostShared shared;
  std::shared_ptr<ClipDesktop> desktop = std::make_shared<ClipDesktop>();
  std::optional<app::host::Host> host;
  std::optional<Console> console;

  // The host with its uploads in dir/host-uploads, the console with its base folder dir/console;
  // false when either didn't reach the relay.
  bool start(app::config::Consent consent, const std::filesystem::path& dir) {
    settings.consent = consent;
    app::host::HostServices s;
    s.relay = link::RelaySettings{relay.address(), "host-machine", "Debian 12",
                                  link::CertTrust::fixed_to(relay.fingerprint())};
    s.desktop = desktop;
    const std::filesystem::path uploads = dir / "host-uploads";
    s.files = link::host::file_service([uploads] {
      link::FileSessionSetup f;
      f.places = [uploads] { return link::FilePlaces{uploads, {}, {}}; };
      f.rights = [] { return link::FileRights::process(); };
      return f;
    });
    s.direct.probes = tessary::testing::loopback_probe_targets();
    app::host::HostStartOptions o;
    o.settings = &settings;
    o.main_loop = app::host::relay_main_loop(std::move(s));
    host.emplace(app::host::start_host(rt.executor(), shared, std::move(o)));
    if (!rt::testing::eventually([&] { return shared.snapshot().host.code.has_value(); })) return false;
    console.emplace(rt,
                    link::RelaySettings{relay.address(), "tech", "Debian 12",
                                        link::CertTrust::fixed_to(relay.fingerprint())},
                    dir / "console");
    return rt::testing::eventually([&] { return console->connected(); });
  }
  // The console first, then the host's runner, while the relay still serves both.
  void stop() {
    console.reset();
    if (!host) return;
    host->runner->abort_all();
    rt::testing::run_on(rt, host->runner->wait());
    host.reset();
  }

  std::string code() { return std::to_string(*shared.snapshot().host.code); }
  // Answers the one request waiting for the local user.
  bool answer(bool allow) {
    if (!rt::testing::eventually([&] { return shared.snapshot().host.requests.size() == 1; })) return false;
    auto req = shared.snapshot().host.requests[0];
    host->gate->gate_answer(req.session_id, allow);
    return true;
  }
  // A session by the pairing code the host shows: the reply.
  ReplyResult pair(std::uint32_t ch) {
    link::Call::Connect c;
    c.code = code();
    c.ch = ch;
    c.pairing = shared.snapshot().host.pairing.value_or("");
    return console->wait_reply(console->call(link::Call{c}));
  }
};

}  // namespace tessary::testing
