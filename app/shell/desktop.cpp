#include "app/shell/desktop.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include "app/config/config.h"
#include "app/config/watcher.h"
#include "app/context/assets.h"
#include "app/context/context.h"
#include "app/entry.h"
#include "app/host/host.h"
#include "app/os/instance_lock.h"
#include "app/os/runtime_dir.h"
#include "app/service/pipe_protocol.h"
#include "app/shell/approvals.h"
#include "app/shell/commands.h"
#include "app/shell/console_endpoint.h"
#include "app/shell/ephemeral.h"
#include "app/shell/mode.h"
#include "app/shell/quick.h"
#include "app/shell/tray/actions.h"
#include "app/shell/tray/menu.h"
#include "app/shell/tray/status_updater.h"
#include "app/shell/windows.h"
#include "base/log.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/tasks.h"

namespace tessary::app::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShellLog = "tessary_lib";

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
    d_.modes_->with_host([&](const std::shared_ptr<HostControl>& host) {
      if (!host) return fn(nullptr);
      tray::RunningHost r = running_host_of(host);
      fn(&r);
    });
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

Desktop::Desktop(DesktopOptions opts) : opts_(std::move(opts)), tray_app_(std::make_unique<TrayBridge>(*this)) {}

tray::TrayApp& Desktop::tray_app() { return *tray_app_; }

Desktop::~Desktop() {
  if (tasks_) tasks_->abort_all();
  if (modes_) modes_->drop_host();
  if (console_) console_->stop();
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
  modes_ = std::make_unique<ModeSwitch>(status_, installed_, [this] { return start_in_process_host(); });
  console_ = std::make_unique<ConsoleEndpoint>(runtime_->executor(), status_, [m = modes_.get()] { return m->console_key(); });

  webview::Handlers h;
  h.invoke = [this](webview::Call& c) { return invoke(c); };
  h.window_event = [this](std::string_view label, webview::WindowEvent e) { on_window_event(label, e); };
  h.window_failed = [this](std::string_view label, const Error& why, bool opened) { on_window_failed(label, why, opened); };
  h.exit_requested = [this](std::optional<int> code, bool* prevent) { on_exit_requested(code, prevent); };
  h.exiting = [this] { on_exiting(); };
  h.downloads_dir = [this] { return opts_.downloads_dir; };
  auto shell = webview::Shell::create(ctx, std::move(h));
  if (!shell) return fail(shell.error());
  shell_ = std::move(*shell);
  windows_ = std::make_unique<Windows>(*shell_, runtime_dir_);
  commands_ = std::make_unique<Commands>(CommandTargets{*runtime_, *shell_, status_, *modes_, *console_, *tray_app_});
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
  if (installed_) {
    modes_->set_host(start_service_host());
    tasks_->spawn(modes_->agent_catch_up(status_.subscribe()), "agent catch-up");
  } else {
    modes_->set_host(start_in_process_host());
  }
  tasks_->spawn(approval_task(windows_.get(), status_, status_.subscribe()), "approval task");
  if (quick_) {
    // The set-up fails with the framework's own error: a quick copy without its window is no use.
    if (auto w = windows_->open_quick(); !w) return w;
    tasks_->spawn(quick_status_loop(windows_.get(), status_, status_.subscribe()), "quick status");
  }
  // The quick copy has no tray, but its console title and pages still follow the language.
  tray::StatusUpdaterHooks hooks;
  hooks.tray = tray_;
  hooks.retitle_main = [this](std::string title) {
    shell_->post([this, title = std::move(title)] { (void)shell_->set_title(kConsoleLabel, title); });
  };
  hooks.emit_lang_changed = [this](std::string payload) {
    shell_->post([this, payload = std::move(payload)] {
      shell_->emit_to(kConsoleLabel, "lang-changed", nlohmann::json::parse(payload));
    });
  };
  tasks_->spawn(tray::status_updater(status_, status_.subscribe(), std::move(hooks)), "status updater");
  return {};
}

std::shared_ptr<HostControl> Desktop::start_in_process_host() {
  if (opts_.start_host) return opts_.start_host(status_);
  return in_process_host(host::start_host(runtime_->executor(), status_));
}

// The service keeps the host; its pipe client reports the agent's status into ours.
std::shared_ptr<HostControl> Desktop::start_service_host() {
  bool autostart = config::config().autostart;
  status_.modify_and_notify([&](state::StatusView& v) {
    v.service = state::ServiceLink{false, false, false, autostart};
  });
  std::thread([app = tray_app_.get()] { tray::ui_start_service(*app); }).detach();
  auto ch = std::make_shared<rt::Channel<service::ToAgent>>(rt::kUnbounded);
  auto pipe = std::make_unique<rt::TaskSet>(runtime_->executor());
  if (opts_.service.spawn_pipe_client) opts_.service.spawn_pipe_client(*pipe, status_, ch, [this] { exit_app(0); });
  return service_host(std::move(ch), std::move(pipe));
}

// --- what the windows' comings and goings do ---

void Desktop::on_window_event(std::string_view label, webview::WindowEvent e) {
  if (auto id = approval_session(label)) {
    // Closing the prompt without an answer declines, once.
    if (e == webview::WindowEvent::CloseRequested) route_answer(*id, false);
    return;
  }
  if (label == kQuickLabel && e == webview::WindowEvent::Destroyed) {
    TLOG_INFO("tessary_lib::quick", "quick support window closed, exiting");
    exit_app(0);
    return;
  }
  if (label == kConsoleLabel && e == webview::WindowEvent::Destroyed) console_gone();
}

void Desktop::console_gone() {
  if (!quitting_) switch_mode(state::Mode::Host);
  for (auto& d : windows_->take_dirs()) std::thread(remove_queued_dir, d).detach();
}

void Desktop::report_setup_failure(const Error& e) {
  TLOG_ERROR(kShellLog, "the web-view framework couldn't be initialised: {}", e);
  log::flush();
  write_stderr(fmt::format("tessary: the web-view framework couldn't be initialised: {}\n", e));
}

void Desktop::on_window_failed(std::string_view label, const Error& why, bool opened) {
  // A prompt gives no answer either way (its request ends by its time-out): the user gave none.
  if (approval_session(label)) return approval_window_failed(why, opened);
  if (!opened) {
    // As when the window can't be built at all: the quick copy doesn't start, and the console
    // stays in controller mode.
    if (label == kQuickLabel) {
      report_setup_failure(why);
      exit_app(1);
    } else if (label == kConsoleLabel) {
      console_window_failed(why);
    }
    return;
  }
  // A window the user had: it ends as their closing it would, saying why.
  if (label == kQuickLabel) {
    TLOG_WARN("tessary_lib::quick", "the quick support window failed, exiting: {}", why);
    exit_app(0);
  } else if (label == kConsoleLabel) {
    TLOG_WARN("tessary_lib::console", "the console window failed: {}", why);
    console_gone();
  }
}

// --- the parts' faces, for the tray and tests ---

void Desktop::switch_mode(state::Mode mode) { modes_->switch_mode(mode); }
void Desktop::route_answer(std::uint64_t session_id, bool allow) { modes_->route_answer(session_id, allow); }
void Desktop::drop_host_and_identity() { modes_->drop_host_and_identity(); }
bool Desktop::has_host() { return modes_->has_host(); }
std::optional<std::array<std::uint8_t, 32>> Desktop::console_public_key() { return modes_->console_public_key(); }
void Desktop::show_console() { windows_->show_console(); }
void Desktop::destroy_console() { windows_->destroy_console(); }
std::vector<fs::path> Desktop::queued_dirs() { return windows_->queued_dirs(); }
bool Desktop::invoke(webview::Call& call) { return commands_->invoke(call); }

// --- exit ---

void Desktop::exit_app(int code) { shell_->request_exit(code); }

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
  destroy_console();
  std::vector<fs::path> dirs = windows_->take_dirs();
  // Windows still open hold their directories; close them first so the removal can work.
  for (const auto& label : shell_->labels()) shell_->destroy(label);
  for (auto& d : dirs) remove_temp_dir(d, std::chrono::seconds(3));
}

}  // namespace tessary::app::shell
