#pragma once
// A scripted shell for the tray's tests: records every call the tray's actions make, in order,
// with a running host of the kind the test chooses.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service/pipe_protocol.h"
#include "app/shell/tray/actions.h"
#include "link/host/runner.h"

namespace tessary::testing {

using app::shell::tray::RunningHost;
using link::host::HostCommand;
using app::service::ToAgent;

// A scripted shell: records every call in order, with a host of the kind the test chooses.
class ScriptedApp final : public app::shell::tray::TrayApp {
 public:
  enum class HostKind { None, InProcess, Service };
  ScriptedApp(bool installed, HostKind host) : installed_(installed), host_kind_(host) {}

  ~ScriptedApp() override {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return in_flight_ == 0; });
  }

  bool installed() const override { return installed_; }
  app::state::HostShared& status() override { return status_; }
  void switch_mode(app::state::Mode m) override { note(m == app::state::Mode::Host ? "switch_mode Host" : "switch_mode Controller"); }
  void show_console() override { note("show_console"); }
  void destroy_console() override { note("destroy_console"); }
  void with_host(const std::function<void(const RunningHost*)>& fn) override {
    if (host_kind_ == HostKind::None) return fn(nullptr);
    RunningHost h;
    if (host_kind_ == HostKind::InProcess) {
      h.kind = RunningHost::Kind::InProcess;
      h.command = [this](HostCommand c) { note(c == HostCommand::KickAll ? "command KickAll" : "command NewCode"); };
      h.new_pairing_code = [this] { note_from_thread("gate new_pairing_code"); };
      h.forget_all_paired = [this] { note_from_thread("gate forget_all_paired"); };
    } else {
      h.kind = RunningHost::Kind::Service;
      h.to_agent = [this](const ToAgent& r) { note("agent " + app::service::write_to_agent(r)); };
    }
    fn(&h);
  }
  void drop_host_and_identity() override { note("drop_host_and_identity"); }
  void exit(int code) override { note("exit " + std::to_string(code)); }
  Status stop_service() override {
    note("stop_service");
    return stop_result;
  }
  Status start_service() override {
    InFlight busy(*this);
    note_from_thread("start_service");
    return start_result;  // copied before `busy` lets the destructor go on
  }
  Status copy_to_clipboard(const std::string& text) override {
    note("clipboard " + text);
    return clipboard_result;
  }

  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // For jobs the actions run on threads of their own: waits (bounded) until `n` calls are in.
  std::vector<std::string> wait_calls(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    return calls_;
  }

  Status stop_result, start_result, clipboard_result;

 private:
  void note(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Calls that the actions make on threads of their own may still be running when a test is
  // done with the app: the destructor waits (bounded) for them.
  struct InFlight {
    explicit InFlight(ScriptedApp& a) : app(a) {
      std::lock_guard l(app.mu_);
      ++app.in_flight_;
    }
    ~InFlight() {
      std::lock_guard l(app.mu_);
      --app.in_flight_;
      app.cv_.notify_all();
    }
    ScriptedApp& app;
  };
  void note_from_thread(std::string s) {
    InFlight busy(*this);
    note((std::this_thread::get_id() == main_ ? "[same thread] " : "") + s);
  }
  bool installed_;
  HostKind host_kind_;
  app::state::HostShared status_ = app::state::new_host_shared();
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int in_flight_ = 0;
};
}  // namespace tessary::testing
