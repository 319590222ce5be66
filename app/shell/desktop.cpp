#include "app/shell/desktop.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/config/config.h"
#include "app/config/devices.h"
#include "app/config/host_identity.h"
#include "app/config/relay_settings.h"
#include "app/config/watcher.h"
#include "app/console/connection.h"
#include "app/console/listener.h"
#include "app/context/assets.h"
#include "app/entry.h"
#include "app/context/context.h"
#include "app/host/host.h"
#include "app/os/instance_lock.h"
#include "app/os/runtime_dir.h"
#include "app/service/pipe_protocol.h"
#include "app/shell/args.h"
#include "app/shell/ephemeral.h"
#include "app/shell/tray/actions.h"
#include "app/shell/tray/menu.h"
#include "app/shell/tray/status_updater.h"
#include "app/shell/webview/script.h"
#include "base/log.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"
#include "link/host/runner.h"
#include "link/secure/crypto.h"
#include "proto/json.h"
#include "proto/problem_json.h"

namespace tessary::app::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kShellLog = "tessary_lib";
constexpr std::string_view kApprovalLog = "tessary_lib::approval";

json failed(std::string detail) { return json::parse(proto::write_problem_json(proto::Problem::failed(std::move(detail)))); }
json problem_value(const proto::Problem& p) { return json::parse(proto::write_problem_json(p)); }

// A host runner in this process.
class InProcessHost final : public HostControl {
 public:
  explicit InProcessHost(host::Host h) : h_(std::move(h)) {}
  ~InProcessHost() override {
    if (h_.runner) h_.runner->abort_all();
  }
  void kick_all() override {
    if (h_.commands) (void)h_.commands.try_send(host::HostCommand::KickAll);
  }
  void new_code() override {
    if (h_.commands) (void)h_.commands.try_send(host::HostCommand::NewCode);
  }
  void answer(std::uint64_t id, bool allow) override {
    if (h_.gate) h_.gate->gate_answer(id, allow);
  }
  // These write config.toml: a thread of their own, not the caller's.
  void new_pairing_code() override {
    if (h_.gate) std::thread([g = h_.gate] { g->new_pairing_code(); }).detach();
  }
  void forget_paired() override {
    if (h_.gate) std::thread([g = h_.gate] { g->forget_all_paired(); }).detach();
  }

 private:
  host::Host h_;
};

// The installed service, reached through the pipe client.
class ServiceHost final : public HostControl {
 public:
  ServiceHost(std::shared_ptr<rt::Channel<service::ToAgent>> ch, std::unique_ptr<rt::TaskSet> pipe)
      : ch_(std::move(ch)), pipe_(std::move(pipe)) {}
  ~ServiceHost() override {
    pipe_->abort_all();
    ch_->close();
  }
  void send(service::ToAgent r) { (void)ch_->try_send(std::move(r)); }
  void kick_all() override { send({service::ToAgent::KickAll{}}); }
  void new_code() override { send({service::ToAgent::NewCode{}}); }
  void answer(std::uint64_t id, bool allow) override { send({service::ToAgent::Answer{id, allow}}); }
  void new_pairing_code() override { send({service::ToAgent::NewPairingCode{}}); }
  void forget_paired() override { send({service::ToAgent::ForgetPaired{}}); }
  std::shared_ptr<rt::Channel<service::ToAgent>> to_agent() override { return ch_; }

 private:
  std::shared_ptr<rt::Channel<service::ToAgent>> ch_;
  std::unique_ptr<rt::TaskSet> pipe_;
};

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void write_stderr(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

// The context is built on a thread with an 8 MiB stack, as the start-up asks of it.
Result<context::Context> build_context_on_big_stack() {
  Result<context::Context> out = fail("unable to create thread with 8MiB stack");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  auto body = [](void* p) -> void* {
    *static_cast<Result<context::Context>*>(p) = context::generate_context(context::embedded_assets());
    return nullptr;
  };
  int rc = pthread_create(&t, &attr, body, &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(t, nullptr);
  return out;
}

}  // namespace

tray::RunningHost running_host_of(const std::shared_ptr<HostControl>& host) {
  tray::RunningHost r;
  if (auto ch = host->to_agent()) {
    r.kind = tray::RunningHost::Kind::Service;
    r.to_agent = [ch](const service::ToAgent& req) { (void)ch->try_send(req); };
    return r;
  }
  r.kind = tray::RunningHost::Kind::InProcess;
  r.command = [host](link::host::HostCommand c) {
    c == link::host::HostCommand::KickAll ? host->kick_all() : host->new_code();
  };
  r.new_pairing_code = [host] { host->new_pairing_code(); };
  r.forget_all_paired = [host] { host->forget_paired(); };
  return r;
}

// The shell as the tray's actions see it.
class Desktop::TrayBridge final : public tray::TrayApp {
 public:
  explicit TrayBridge(Desktop& d) : d_(d) {}
  bool installed() const override { return d_.installed_; }
  state::HostShared& status() override { return d_.status_; }
  void switch_mode(state::Mode mode) override { d_.switch_mode(mode); }
  void show_console() override { d_.show_console(); }
  void destroy_console() override { d_.destroy_console(); }
  void with_host(const std::function<void(const tray::RunningHost*)>& fn) override {
    std::lock_guard l(d_.host_mu_);
    if (!d_.host_) return fn(nullptr);
    tray::RunningHost r = running_host_of(d_.host_);
    fn(&r);
  }
  void drop_host_and_identity() override { d_.drop_host_and_identity(); }
  void exit(int code) override { d_.exit_app(code); }
  Status stop_service() override { return d_.opts_.service.stop_service ? d_.opts_.service.stop_service() : Status{}; }
  Status start_service() override {
    if (!d_.opts_.service.start_service) return fail("the Tessary service isn't installed");
    return d_.opts_.service.start_service();
  }
  Status copy_to_clipboard(const std::string& text) override { return d_.copy_to_clipboard(text); }

 private:
  Desktop& d_;
};

// The shell's tasks on the runtime: free coroutines over a shared pointer, so nothing they use
// dies while they wait.
struct DesktopTasks {
  static asio::awaitable<void> approval_task(Desktop* d, state::HostShared::Receiver rx) {
    std::set<std::uint64_t> shown;
    for (;;) {
      std::vector<state::Controller> requests = d->status_.read([](const state::StatusView& v) { return v.host.requests; });
      std::set<std::uint64_t> current;
      for (const auto& r : requests) current.insert(r.session_id);
      for (const auto& r : requests)
        if (!shown.contains(r.session_id)) d->shell_->post([d, r] { d->open_approval_window(r); });
      for (std::uint64_t id : shown)
        if (!current.contains(id))
          d->shell_->post([d, id] { d->shell_->destroy("approval-" + std::to_string(id)); });
      shown = std::move(current);
      co_await rx.changed();
    }
  }

  // Brings the agent what it missed while away, each time its status lines start again.
  static asio::awaitable<void> agent_catch_up(Desktop* d, state::HostShared::Receiver rx) {
    for (;;) {
      bool due = false;
      {
        std::lock_guard l(d->host_mu_);
        due = (d->unsent_devices_ || d->unsent_identity_) && d->agent_connected_locked();
      }
      // Preparing the devices reads config.toml and protects their codes: blocking work.
      if (due) (void)co_await rt::blocking([d] {
        std::lock_guard l(d->host_mu_);
        if (d->agent_connected_locked()) d->send_unsent_locked();
      });
      co_await rx.changed();
    }
  }

  static asio::awaitable<void> quick_status_loop(Desktop* d, state::HostShared::Receiver rx) {
    std::optional<QuickStatus> last;
    for (;;) {
      QuickStatus q = d->status_.read([](const state::StatusView& v) { return quick_status_snapshot(v); });
      if (!last || *last != q) {
        std::string text;
        write_quick_status_json(text, q);
        d->shell_->post([d, text] { d->shell_->emit_text_to("quick", "quick-status", text); });
        last = std::move(q);
      }
      co_await rx.changed();
    }
  }
};

Desktop::Desktop(DesktopOptions opts) : opts_(std::move(opts)), tray_app_(std::make_unique<TrayBridge>(*this)) {}

tray::TrayApp& Desktop::tray_app() { return *tray_app_; }

Desktop::~Desktop() {
  if (tasks_) tasks_->abort_all();
  {
    std::lock_guard l(host_mu_);
    host_.reset();
  }
  listener_.reset();
  tasks_.reset();
  // Joins the runtime's threads: no task touches the windows or the tray after this.
  runtime_.reset();
  tray_.reset();
  shell_.reset();
}

int Desktop::run() {
  // Decide what this copy is before anything else exists.
  if (opts_.runtime_dir.empty()) {
    auto rd = os::private_runtime_dir();
    if (!rd) {
      write_stderr(fmt::format("tessary can't start: {}\n", rd.error()));
      return 1;
    }
    opts_.runtime_dir = *rd;
  }
  decide();
  std::optional<os::InstanceLock> lock;
  if (!quick_) {
    auto l = os::take_instance_lock(opts_.runtime_dir / os::kInstanceLockName);
    if (!l || !*l) return 0;  // another copy runs in this session: end quietly, having built nothing
    lock.emplace(std::move(**l));
  }
  auto ctx = build_context_on_big_stack();
  if (!ctx) {
    write_stderr(fmt::format("{}\n", ctx.error()));
    return 101;
  }
  Status s = start(*ctx);
  if (!s) {
    report_setup_failure(s.error());
    watcher_ = {};
    remove_quick_dir();
    return 1;
  }
  return shell_->run();
}

void Desktop::decide() {
  if (decided_) return;
  decided_ = true;
  installed_ = opts_.service.is_installed_copy && opts_.service.is_installed_copy();
  if (opts_.args.empty()) {
    // The program path counts as an argument too.
    auto exe = own_executable();
    opts_.args.push_back(exe ? exe->string() : std::string());
    for (auto& a : command_line_args()) opts_.args.push_back(std::move(a));
  }
  quick_ = detect_quick_mode(installed_, opts_.args, own_executable(), opts_.runtime_dir);
  if (installed_ && !quick_ && opts_.use_machine_config) opts_.use_machine_config();
}

Status Desktop::start(const context::Context& ctx) {
  if (opts_.runtime_dir.empty()) {
    auto rd = os::private_runtime_dir();
    if (!rd) return fail(rd.error());
    opts_.runtime_dir = *rd;
  }
  decide();
  runtime_dir_ = opts_.runtime_dir;
  if (quick_) {
    if (auto w = config::write_default_config(); !w)
      TLOG_WARN(kShellLog, "can't create the configuration file: {}", w.error());
    if (auto p = config::config_path()) watcher_ = config::start_config_watcher(*p, opts_.watch_period);
  }
  remove_leftover_webview_dirs(runtime_dir_);
  status_ = state::new_host_shared();
  // An idle console session is a stream of small events (path probes and their echoes, the
  // statistics, the page's pings): shared between the workers, each woke both.
  runtime_ = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .keep_work_local = true});
  tasks_ = std::make_unique<rt::TaskSet>(runtime_->executor());

  webview::Handlers h;
  h.invoke = [this](webview::Call& c) { return invoke(c); };
  h.window_event = [this](std::string_view label, webview::WindowEvent e) { on_window_event(label, e); };
  h.window_failed = [this](std::string_view label, const Error& why) { on_window_failed(label, why); };
  h.exit_requested = [this](std::optional<int> code, bool* prevent) { on_exit_requested(code, prevent); };
  h.exiting = [this] { on_exiting(); };
  h.downloads_dir = [this] { return opts_.downloads_dir; };
  auto shell = webview::Shell::create(ctx, std::move(h));
  if (!shell) return fail(shell.error());
  shell_ = std::move(*shell);
  return app_setup();
}

Status Desktop::build_tray() {
  tray::TrayOptions o;
  // The indicator's image files go where only this user reads.
  o.icon_dir = runtime_dir_.string();
  o.events = tray::tray_events(*tray_app_);
  o.initial = tray::initial_tray_look(lang_or_system());
  auto t = opts_.make_tray ? opts_.make_tray(std::move(o)) : tray::make_tray(std::move(o));
  if (!t) return fail(t.error());
  tray_ = std::move(*t);
  return {};
}

Status Desktop::app_setup() {
  // An installed copy without quick support shows the tray and nothing else.
  if (installed_ && !quick_) {
    if (auto t = build_tray(); !t) return t;
  }
  std::shared_ptr<HostControl> host;
  if (installed_) {
    bool autostart = config::config().autostart;
    status_.modify_and_notify([&](state::StatusView& v) {
      v.service = state::ServiceLink{false, false, false, autostart};
    });
    std::thread([app = tray_app_.get()] { tray::ui_start_service(*app); }).detach();
    auto ch = std::make_shared<rt::Channel<service::ToAgent>>(rt::kUnbounded);
    auto pipe = std::make_unique<rt::TaskSet>(runtime_->executor());
    if (opts_.service.spawn_pipe_client)
      opts_.service.spawn_pipe_client(*pipe, status_, ch, [this] { exit_app(0); });
    host = std::make_unique<ServiceHost>(ch, std::move(pipe));
    tasks_->spawn(DesktopTasks::agent_catch_up(this, status_.subscribe()), "agent catch-up");
  } else {
    host = start_in_process_host();
  }
  {
    std::lock_guard l(host_mu_);
    host_ = std::move(host);
  }
  tasks_->spawn(DesktopTasks::approval_task(this, status_.subscribe()), "approval task");
  if (quick_) {
    // The set-up fails with the framework's own error: a quick copy without its window is no use.
    if (auto w = open_quick_window(); !w) return w;
    tasks_->spawn(DesktopTasks::quick_status_loop(this, status_.subscribe()), "quick status");
  }
  // The quick copy has no tray, but its console title and pages still follow the language.
  tray::StatusUpdaterHooks hooks;
  hooks.tray = tray_;
  hooks.retitle_main = [this](std::string title) {
    shell_->post([this, title = std::move(title)] { (void)shell_->set_title("main", title); });
  };
  hooks.emit_lang_changed = [this](std::string payload) {
    shell_->post([this, payload = std::move(payload)] { shell_->emit_to("main", "lang-changed", json::parse(payload)); });
  };
  tasks_->spawn(tray::status_updater(status_, status_.subscribe(), std::move(hooks)), "status updater");
  return {};
}

std::shared_ptr<HostControl> Desktop::start_in_process_host() {
  if (opts_.start_host) return opts_.start_host(status_);
  return std::make_unique<InProcessHost>(host::start_host(runtime_->executor(), status_));
}

// --- windows ---

std::string quick_window_title(Lang lang) {
  return lang == Lang::En ? "Corvantis \u00b7 Quick support" : "Corvantis \u00b7 Suporte r\u00e1pido";
}
std::string approval_window_title(Lang lang) {
  return lang == Lang::En ? "Corvantis \u00b7 Access request" : "Corvantis \u00b7 Pedido de acesso";
}
std::string lang_script(Lang lang) {
  return "window.__TESSARY_LANG__ = " + webview::script_string(lang == Lang::En ? "en" : "pt") + ";";
}
std::string approval_request_json(const state::Controller& c) {
  // Written field by field: the members in the page's order, not sorted by name.
  nlohmann::ordered_json r;
  r["sessionId"] = std::to_string(c.session_id);
  r["name"] = c.peer.name;
  r["ip"] = c.peer.ip.to_string();
  r["safety"] = c.safety.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.safety);
  r["timeout"] = 60;
  return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path Desktop::queue_webview_dir() {
  fs::path dir = new_webview_data_dir(runtime_dir_);
  std::lock_guard l(dir_mu_);
  webview_dirs_.push_back(dir);
  return dir;
}

std::vector<fs::path> Desktop::queued_dirs() {
  std::lock_guard l(dir_mu_);
  return webview_dirs_;
}

webview::WindowSpec Desktop::base_spec(std::string label, std::string page, std::string title, std::string init) {
  webview::WindowSpec s;
  s.label = std::move(label);
  s.page = std::move(page);
  s.title = std::move(title);
  s.init_script = std::move(init);
  s.data_dir = queue_webview_dir();
  return s;
}

Status Desktop::open_quick_window() {
  Lang lang = lang_or_system();
  auto s = base_spec("quick", "index.html#quick", quick_window_title(lang), lang_script(lang));
  s.width = 440;
  s.height = 560;
  s.resizable = false;
  s.maximizable = false;
  return shell_->open(s);
}

void Desktop::open_console_window() {
  Lang lang = lang_or_system();
  auto s = base_spec("main", "index.html", tray::console_window_title(lang), lang_script(lang));
  s.width = 1360;
  s.height = 860;
  s.min_width = 820;
  s.min_height = 560;
  s.decorated = false;
  if (auto r = shell_->open(s); !r) {
    TLOG_WARN("tessary_lib::console", "can't open the console: {}", r.error());
    return;
  }
  (void)shell_->focus("main");
}

void Desktop::open_approval_window(const state::Controller& request) {
  std::string label = "approval-" + std::to_string(request.session_id);
  if (shell_->exists(label)) return;
  Lang lang = lang_or_system();
  std::string init = lang_script(lang) + " window.__CORVANTIS_REQUEST__ = " +
                     webview::script_json_text(approval_request_json(request)) + ";";
  auto s = base_spec(label, "index.html#approval", approval_window_title(lang), std::move(init));
  s.width = 460;
  s.height = 430;
  s.resizable = false;
  s.minimizable = false;
  s.maximizable = false;
  s.always_on_top = true;
  if (auto r = shell_->open(s); !r) {
    TLOG_WARN(kApprovalLog, "can't open the approval window: {}", r.error().to_string());
    return;
  }
  (void)shell_->focus(label);
}

void Desktop::show_console() {
  if (shell_->exists("main")) {
    (void)shell_->unminimize("main");
    (void)shell_->show("main");
    (void)shell_->focus("main");
    return;
  }
  shell_->post([this] { open_console_window(); });
}

void Desktop::on_window_event(std::string_view label, webview::WindowEvent e) {
  if (label.starts_with("approval-") && e == webview::WindowEvent::CloseRequested) {
    // Closing the prompt without an answer declines, once.
    if (auto id = read_session_id(label.substr(9))) route_answer(*id, false);
    return;
  }
  if (label == "quick" && e == webview::WindowEvent::Destroyed) {
    TLOG_INFO("tessary_lib::quick", "quick support window closed, exiting");
    exit_app(0);
    return;
  }
  if (label == "main" && e == webview::WindowEvent::Destroyed) {
    if (!quitting_) switch_mode(state::Mode::Host);
    std::vector<fs::path> dirs;
    {
      std::lock_guard l(dir_mu_);
      dirs.swap(webview_dirs_);
    }
    for (auto& d : dirs) std::thread(remove_queued_dir, d).detach();
  }
}

void Desktop::report_setup_failure(const Error& e) {
  TLOG_ERROR(kShellLog, "the web-view framework couldn't be initialised: {}", e);
  log::flush();
  write_stderr(fmt::format("tessary: the web-view framework couldn't be initialised: {}\n", e));
}

void Desktop::on_window_failed(std::string_view label, const Error& why) {
  // As when the window can't be built at all: the quick copy doesn't start, a prompt gives no
  // answer (its request ends by its time-out), and the console stays in controller mode.
  if (label == "quick") {
    report_setup_failure(why);
    exit_app(1);
  } else if (label.starts_with("approval-")) {
    TLOG_WARN(kApprovalLog, "can't open the approval window: {}", why);
  } else if (label == "main") {
    TLOG_WARN("tessary_lib::console", "can't open the console: {}", why);
  }
}

// --- mode switch, answers, exit ---

void Desktop::wipe_identity() {
  if (console_identity_) {
    explicit_bzero(console_identity_->key.data(), console_identity_->key.size());
    if (console_identity_->new_entry) explicit_bzero(console_identity_->new_entry->data(), console_identity_->new_entry->size());
    console_identity_.reset();
  }
}

void Desktop::switch_mode(state::Mode mode) {
  if (status_.read([](const state::StatusView& v) { return v.mode; }) == mode) return;
  TLOG_INFO(kShellLog, "switching mode", log::field("mode", mode == state::Mode::Host ? "Host" : "Controller"));
  std::lock_guard l(host_mu_);
  wipe_identity();
  if (!installed_) host_.reset();
  status_.modify_and_notify([&](state::StatusView& v) {
    v.mode = mode;
    v.console_server = proto::ServerState::connecting();
    if (!installed_) v.host = state::HostStatus{};
  });
  if (mode == state::Mode::Controller) {
    config::ConsoleIdentity id = config::load_console_identity();
    if (id.new_entry) {
      std::shared_ptr<rt::Channel<service::ToAgent>> agent = host_ ? host_->to_agent() : nullptr;
      if (agent) {
        // The agent writes the machine's file; while it is away the newest key waits here.
        if (unsent_identity_) explicit_bzero(unsent_identity_->data(), unsent_identity_->size());
        unsent_identity_ = *id.new_entry;
        if (agent_connected_locked()) send_unsent_locked();
      } else {
        std::thread([text = *id.new_entry]() mutable {
          if (auto s = config::store_console_identity(text); !s)
            TLOG_WARN(kShellLog, "can't save the console's identity: {}", s.error());
          explicit_bzero(text.data(), text.size());
        }).detach();
      }
      explicit_bzero(id.new_entry->data(), id.new_entry->size());
      id.new_entry.reset();
    }
    console_identity_ = std::move(id);
    explicit_bzero(id.key.data(), id.key.size());
  } else if (!installed_) {
    host_ = start_in_process_host();
  }
}

bool Desktop::has_host() {
  std::lock_guard l(host_mu_);
  return host_ != nullptr;
}

std::optional<std::array<std::uint8_t, 32>> Desktop::console_public_key() {
  std::lock_guard l(host_mu_);
  if (!console_identity_) return std::nullopt;
  link::Secret32 s{std::span<const std::uint8_t, 32>(console_identity_->key)};
  return link::crypto::x25519_public(s);
}

void Desktop::route_answer(std::uint64_t session_id, bool allow) {
  std::lock_guard l(host_mu_);
  if (host_) host_->answer(session_id, allow);
}


void Desktop::exit_app(int code) { shell_->request_exit(code); }

void Desktop::destroy_console() { shell_->destroy("main"); }


void Desktop::drop_host_and_identity() {
  std::lock_guard l(host_mu_);
  host_.reset();
  wipe_identity();
  if (unsent_identity_) explicit_bzero(unsent_identity_->data(), unsent_identity_->size());
  unsent_identity_.reset();
}

bool Desktop::agent_connected_locked() {
  return status_.read([](const state::StatusView& v) { return v.service && v.service->connected; });
}

void Desktop::send_unsent_locked() {
  auto agent = host_ ? host_->to_agent() : nullptr;
  if (!agent) return;
  if (unsent_identity_) {
    (void)agent->try_send(service::ToAgent{service::ToAgent::SaveControllerKey{*unsent_identity_}});
    explicit_bzero(unsent_identity_->data(), unsent_identity_->size());
    unsent_identity_.reset();
  }
  if (unsent_devices_) {
    // Prepared now, so the other accounts' entries are the file's as it is at this moment.
    auto prepared = config::prepare_devices(std::move(*unsent_devices_));
    unsent_devices_.reset();
    if (!prepared) {
      TLOG_WARN(kShellLog, "can't save the devices: {}", prepared.error());
      return;
    }
    (void)agent->try_send(service::ToAgent{service::ToAgent::SaveDevices{std::move(*prepared)}});
  }
}

Status Desktop::copy_to_clipboard(const std::string& text) {
  // GTK's clipboard belongs to the main thread.
  bool posted = shell_->post([text] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1); });
  if (!posted) return fail("the event loop has ended");
  return {};
}

void Desktop::on_exit_requested(std::optional<int> code, bool* prevent) {
  // The last window closing leaves the application running (its tray, its host).
  if (!code) *prevent = true;
}

void Desktop::on_exiting() {
  quitting_ = true;
  // The config watcher and the host could write into the quick-support directory after its
  // removal and bring it back: stop both first.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  drop_host_and_identity();
  if (tasks_) tasks_->abort_all();
  remove_quick_dir();
  shell_->destroy("main");
  std::vector<fs::path> dirs;
  {
    std::lock_guard l(dir_mu_);
    dirs.swap(webview_dirs_);
  }
  // Windows still open hold their directories; close them first so the removal can work.
  for (const auto& label : shell_->labels()) shell_->destroy(label);
  for (auto& d : dirs) remove_temp_dir(d, std::chrono::seconds(3));
}

// --- commands ---

bool Desktop::invoke(webview::Call& call) {
  const std::string& cmd = call.cmd;
  auto reply = call.reply;
  auto bad_arg = [&](std::string_view key, std::string_view why) { reply->err(json(invalid_arg(cmd, key, why))); };
  auto arg = [&](std::string_view key) -> const json* {
    auto it = call.args.find(std::string(key));
    return it == call.args.end() ? nullptr : &*it;
  };
  auto bool_arg = [&](std::string_view key) -> std::optional<bool> {
    const json* v = arg(key);
    if (!v) {
      bad_arg(key, fmt::format("missing required key {}", key));
      return std::nullopt;
    }
    if (!v->is_boolean()) {
      bad_arg(key, fmt::format("invalid type: {}, expected a boolean", v->type_name()));
      return std::nullopt;
    }
    return v->get<bool>();
  };

  if (cmd == "console_url") {
    boost::asio::post(runtime_->executor(), [this, reply] {
      bool ok = false;
      std::string r = console_url_blocking(&ok);
      ok ? reply->ok(json(r)) : reply->err(std::move(r));
    });
    return true;
  }
  if (cmd == "set_language") {
    const json* v = arg("lang");
    if (!v) return bad_arg("lang", "missing required key lang"), true;
    auto l = read_lang(*v);
    if (!l) return bad_arg("lang", l.error()), true;
    tray::switch_language(*tray_app_, *l);
    reply->ok(json(nullptr));
    return true;
  }
  if (cmd == "devices_load") {
    boost::asio::post(runtime_->blocking_pool(), [this, reply] {
      // A list still waiting for the agent is what the user saved last.
      std::optional<std::vector<config::Device>> unsent;
      {
        std::lock_guard l(host_mu_);
        unsent = unsent_devices_;
      }
      std::vector<config::Device> list = unsent ? std::move(*unsent) : config::load_devices();
      reply->ok(config::write_devices_json(list));
    });
    return true;
  }
  if (cmd == "devices_save") {
    const json* v = arg("devices");
    if (!v) return bad_arg("devices", "missing required key devices"), true;
    auto parsed = proto::parse_json(v->dump());
    if (!parsed) return bad_arg("devices", proto::json_error_text(parsed.error())), true;
    auto devices = config::read_devices_json(*parsed);
    if (!devices) return bad_arg("devices", proto::json_error_text(devices.error())), true;
    boost::asio::post(runtime_->blocking_pool(), [this, reply, list = std::move(*devices)]() mutable {
      std::vector<config::Device> plain = list;
      auto prepared = config::prepare_devices(std::move(list));
      if (!prepared) return reply->err(failed(prepared.error().to_string()));
      if (installed_) {
        // Checked and sent under the host lock, so a list kept for later never overtakes a
        // newer one sent directly.
        std::lock_guard l(host_mu_);
        auto agent = host_ ? host_->to_agent() : nullptr;
        if (!agent) return reply->err(failed("the Tessary service isn't reachable from this session"));
        if (agent_connected_locked()) {
          unsent_devices_.reset();
          (void)agent->try_send(service::ToAgent{service::ToAgent::SaveDevices{std::move(*prepared)}});
        } else {
          // The agent is away: the newest list waits in memory and goes when it is back.
          unsent_devices_ = config::normalize_devices(std::move(plain));
        }
        return reply->ok(json(nullptr));
      }
      if (auto w = config::write_devices(*prepared); !w) return reply->err(failed(w.error().to_string()));
      reply->ok(json(nullptr));
    });
    return true;
  }
  if (cmd == "quick_status") {
    QuickStatus q = status_.read([](const state::StatusView& v) { return quick_status_snapshot(v); });
    std::string text;
    write_quick_status_json(text, q);
    reply->ok(std::move(text));
    return true;
  }
  if (cmd == "clipboard_text") {
    // Answered from GTK's callback: no nested main loop.
    auto* held = new std::shared_ptr<webview::Reply>(reply);
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<std::shared_ptr<webview::Reply>> r(static_cast<std::shared_ptr<webview::Reply>*>(data));
          if (!text) return (*r)->err(problem_value(proto::Problem::of(proto::ProblemKind::NoClipboardText)));
          (*r)->ok(json(std::string(text)));
        },
        held);
    return true;
  }
  if (cmd == "set_fullscreen") {
    auto on = bool_arg("on");
    if (!on) return true;
    // Leaving resizable on while in full screen would let the window manager shrink it.
    Status s = *on ? shell_->set_fullscreen(call.label, true) : shell_->set_resizable(call.label, true);
    if (s) s = *on ? shell_->set_resizable(call.label, false) : shell_->set_fullscreen(call.label, false);
    s ? reply->ok(json(nullptr)) : reply->err(failed(s.error().to_string()));
    return true;
  }
  if (cmd == "window_fullscreen") {
    auto f = shell_->is_fullscreen(call.label);
    f ? reply->ok(json(*f)) : reply->err(failed(f.error().to_string()));
    return true;
  }
  if (cmd == "switch_to_host") {
    bool posted = shell_->post([this] { tray::on_tray_action(*tray_app_, "to_host"); });
    posted ? reply->ok(json(nullptr)) : reply->err(failed("the event loop has ended"));
    return true;
  }
  if (cmd == "answer_request") {
    const json* sid = arg("sessionId");
    if (!sid) return bad_arg("sessionId", "missing required key sessionId"), true;
    if (!sid->is_string()) return bad_arg("sessionId", fmt::format("invalid type: {}, expected a string", sid->type_name())), true;
    auto allow = bool_arg("allow");
    if (!allow) return true;
    // Only the prompt of that very session answers it; elsewhere the call does nothing.
    auto id = read_session_id(sid->get_ref<const std::string&>());
    if (id && call.label == "approval-" + std::to_string(*id)) route_answer(*id, *allow);
    reply->ok(json(nullptr));
    return true;
  }
  if (cmd == "quick_disconnect") {
    tray::on_tray_action(*tray_app_, "kick_all");
    reply->ok(json(nullptr));
    return true;
  }
  return false;
}

std::string Desktop::console_url_blocking(bool* ok) {
  std::lock_guard l(console_mu_);
  if (!listener_) {
    auto app = std::make_shared<console::ConsoleApp>();
    app->status = status_;
    app->identity = [this]() -> std::optional<link::ControllerIdentity> {
      std::lock_guard hl(host_mu_);
      if (!console_identity_) return std::nullopt;
      const auto& r = config::relay_settings();
      link::ControllerIdentity id;
      std::copy(console_identity_->key.begin(), console_identity_->key.end(), id.key.data());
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
        runtime_->executor(), [app](asio::ip::tcp::socket s, std::shared_ptr<const console::ConsoleToken> t) {
          return console::console_connection(std::move(s), std::move(t), app);
        });
  }
  auto url = listener_->console_url();
  if (!url) {
    *ok = false;
    return proto::write_problem_json(url.error());
  }
  *ok = true;
  return *url;
}

}  // namespace tessary::app::shell
